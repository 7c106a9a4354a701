"""An RTP peer with one UDP socket on loopback (RFC 3550, RFC 4733), standard library
only, for tests and the run command.

It receives from the stream under test (every packet kept with its arrival time),
sends PCMU from a list of samples paced every ptime on the monotonic clock (from the
socket it receives on, so symmetric RTP holds), or relays between the stream and a
codec process (GStreamer) that sends to this socket and receives on another port.

Threads: one worker per peer; the lists it fills are read after stop(), or under
`lock`.
"""
import select
import socket
import struct
import threading
import time

from . import audio

DTMF_CHARS = "0123456789*#ABCD"


class Packet:
    __slots__ = ("t", "pt", "marker", "seq", "ts", "ssrc", "payload")

    def __init__(self, t, data):
        b0, b1, self.seq, self.ts, self.ssrc = struct.unpack("!BBHII", data[:12])
        self.t = t
        self.pt = b1 & 0x7F
        self.marker = b1 >> 7
        off = 12 + 4 * (b0 & 0x0F)
        end = len(data)
        if b0 & 0x10 and len(data) >= off + 4:  # header extension
            off += 4 + 4 * struct.unpack("!H", data[off + 2:off + 4])[0]
        if b0 & 0x20 and data:  # padding
            end -= data[-1]
        self.payload = data[off:max(off, end)]


def parse(data, t=0.0):
    """A Packet, or None for what is not RTP version 2 (RTCP, told apart as RFC 5761
    does by its packet type 192..223)."""
    if len(data) < 12 or data[0] >> 6 != 2 or 192 <= data[1] <= 223:
        return None
    return Packet(t, data)


def telephone_events(packets, pt=101):
    """Digits of the RFC 4733 events in arrival order, one per event (its packets share
    a timestamp): list of (digit, duration in timestamp units, ended)."""
    events = {}
    order = []
    for p in packets:
        if p.pt != pt or len(p.payload) < 4:
            continue
        ev, flags, dur = struct.unpack("!BBH", p.payload[:4])
        if p.ts not in events:
            order.append(p.ts)
            events[p.ts] = [DTMF_CHARS[ev] if ev < 16 else "?", 0, False]
        e = events[p.ts]
        e[1] = max(e[1], dur)
        e[2] = e[2] or bool(flags & 0x80)
    return [tuple(events[ts]) for ts in order]


class RtpPeer:
    """One socket on 127.0.0.1. `send_pcmu(samples)` queues 8 kHz samples to send as
    PCMU; silence is sent when the queue is empty, so the far end always hears a
    stream. `relay_to(port)` instead forwards what arrives from the stream to `port`
    and sends what arrives from elsewhere to the stream."""

    def __init__(self, pt=0, ptime_ms=20, send=True):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.pt = pt
        self.ptime = ptime_ms / 1000.0
        self.spp = 8 * ptime_ms
        self.send_enabled = send
        self.remote = None        # where the stream sends from (learnt, or set)
        self.received = []        # Packet, from the stream
        self.sent = []            # (monotonic time, sequence, first sample index)
        self.relayed_out = 0
        self.lock = threading.Lock()
        self._queue = []
        self._sample_index = 0
        self._relay = None
        self._codec_src = None
        self._stop = threading.Event()
        self._thread = None
        self._seq, self._ts, self._ssrc = 4000, 160000, 0x7E57C0DE

    def start(self, remote=None):
        """Starts the worker; `remote` (host, port) is where to send before the stream's
        first packet arrives."""
        self.remote = remote
        self._thread = threading.Thread(target=self._run, name="rtp-peer", daemon=True)
        self._thread.start()
        return self

    def relay_to(self, port, codec_port):
        """Relay mode: the stream's packets go on to `port`; packets from `codec_port`
        (the codec process's sending socket) go to the stream."""
        self._relay = ("127.0.0.1", port)
        self._codec_src = ("127.0.0.1", codec_port)
        self.send_enabled = False

    def send_pcmu(self, samples):
        with self.lock:
            self._queue.extend(samples)

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join()
        self.sock.close()

    def packets(self, pt=None):
        with self.lock:
            return [p for p in self.received if pt is None or p.pt == pt]

    def _run(self):
        next_send = time.monotonic()
        while not self._stop.is_set():
            now = time.monotonic()
            wait = max(0.0, next_send - now) if self.send_enabled else 0.05
            ready, _, _ = select.select([self.sock], [], [], min(wait, 0.05))
            if ready:
                try:
                    data, src = self.sock.recvfrom(65536)
                except OSError:
                    continue
                t = time.monotonic()
                if self._relay and src == self._codec_src:
                    if self.remote:  # nothing to send to before the stream's first packet
                        self.sock.sendto(data, self.remote)
                        self.relayed_out += 1
                    continue
                p = parse(data, t)
                if p is None:
                    continue
                self.remote = src
                with self.lock:
                    self.received.append(p)
                if self._relay:
                    self.sock.sendto(data, self._relay)
                continue
            if self.send_enabled and self.remote and time.monotonic() >= next_send:
                self._send_one()
                next_send += self.ptime
                if time.monotonic() - next_send > 5 * self.ptime:  # stalled: start afresh
                    next_send = time.monotonic()

    def _send_one(self):
        with self.lock:
            chunk = self._queue[:self.spp]
            del self._queue[:self.spp]
        chunk += [0] * (self.spp - len(chunk))
        hdr = struct.pack("!BBHII", 0x80, self.pt | (0x80 if self._seq == 4000 else 0), self._seq, self._ts,
                          self._ssrc)
        self.sock.sendto(hdr + audio.ulaw_encode(chunk), self.remote)
        with self.lock:
            self.sent.append((time.monotonic(), self._seq, self._sample_index))
        self._seq = (self._seq + 1) & 0xFFFF
        self._ts = (self._ts + self.spp) & 0xFFFFFFFF
        self._sample_index += self.spp


def pcmu_samples(packets, pt=0):
    """The stream's samples in sequence order, a lost packet as silence."""
    pk = sorted((p for p in packets if p.pt == pt), key=lambda p: p.t)
    out = []
    last = None
    for p in pk:
        if last is not None:
            gap = ((p.seq - last) & 0xFFFF) - 1
            if 0 < gap < 50:
                out.extend([0] * (gap * len(p.payload)))
        last = p.seq
        out.extend(audio.ulaw_decode(p.payload))
    return out
