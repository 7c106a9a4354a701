"""An RTP peer with one UDP socket on loopback (RFC 3550, RFC 4733), standard library
only, for tests and the run command.

It receives from the stream under test (every packet kept with its arrival time, taken
from the kernel: a busy test process reads late, not the packets), sends PCMU from a
list of samples or a steady tone paced every ptime on the monotonic clock (from the
socket it receives on, so symmetric RTP holds), or relays between the stream and a
codec process (GStreamer) that sends to this socket and receives on another port.

Threads: one worker per peer; the lists it fills are read after stop(), or under
`lock`.
"""
import random
import select
import socket
import struct
import threading
import time

from . import audio

PCMU = 0
EVENT_PT = 101
DTMF_CHARS = "0123456789*#ABCD"
TONE_AMPLITUDE = 8000 / 32767.0
# A stream silent this long has stopped. Sending on would feed whoever binds its port
# next (on a shared machine, another engine, whose symmetric RTP then answers us).
QUIET_S = 0.5
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
IP_RECVERR = getattr(socket, "IP_RECVERR", 11)


def recv_stamped(sock, size=65536):
    """One datagram from a socket with SO_TIMESTAMPNS set: (data, src, t), t its arrival
    as the kernel stamped it, on the time.monotonic() scale: a reader the machine holds
    back reads late, the packets keep their times."""
    data, anc, _, src = sock.recvmsg(size, socket.CMSG_SPACE(16))
    t = time.monotonic()
    for level, kind, value in anc:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
            sec, nsec = struct.unpack("qq", value[:16])
            t -= max(0.0, time.time() - (sec + nsec / 1e9))
    return data, src, t


class Packet:
    """One received RTP packet; t is its arrival (time.monotonic() scale), src the
    sender's address."""
    __slots__ = ("t", "src", "pt", "marker", "seq", "ts", "ssrc", "payload")

    def __init__(self, t, data, src=None):
        b0, b1, self.seq, self.ts, self.ssrc = struct.unpack("!BBHII", data[:12])
        self.t = t
        self.src = src
        self.pt = b1 & 0x7F
        self.marker = b1 >> 7
        off = 12 + 4 * (b0 & 0x0F)
        end = len(data)
        if b0 & 0x10 and len(data) >= off + 4:  # header extension
            off += 4 + 4 * struct.unpack("!H", data[off + 2:off + 4])[0]
        if b0 & 0x20 and data:  # padding
            end -= data[-1]
        self.payload = data[off:max(off, end)]


def parse(data, t=0.0, src=None):
    """A Packet, or None for what is not RTP version 2 (RTCP, told apart as RFC 5761
    does by its packet type 192..223)."""
    if len(data) < 12 or data[0] >> 6 != 2 or 192 <= data[1] <= 223:
        return None
    return Packet(t, data, src)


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


def dtmf_digits(packets, pt=EVENT_PT):
    """The digits of the RFC 4733 events, one per event."""
    return "".join(d for d, _, _ in telephone_events(packets, pt))


def sdp(port, codec="pcmu", host="127.0.0.1", fec=True, session=1, extra=()):
    """An offer/answer body for one audio stream. codec: "pcmu" (PCMU and telephone-event
    101), "g722" (G.722 and telephone-event 101) or "opus" (the standard "opus/48000/2" map, payload 106, telephone-event 101 at
    the audio's clock rate, as RFC 4733 asks). `extra`: more attribute lines."""
    lines = ["v=0", "o=- %d %d IN IP4 %s" % (session, session, host), "s=-", "c=IN IP4 %s" % host, "t=0 0"]
    if codec == "pcmu":
        lines += ["m=audio %d RTP/AVP 0 101" % port, "a=rtpmap:0 PCMU/8000"]
    elif codec == "g722":
        lines += ["m=audio %d RTP/AVP 9 101" % port, "a=rtpmap:9 G722/8000"]
    elif codec == "opus":
        lines += ["m=audio %d RTP/AVP 106 101" % port, "a=rtpmap:106 opus/48000/2"]
        if fec:
            lines += ["a=fmtp:106 useinbandfec=1"]
    else:
        raise ValueError(codec)
    lines += ["a=rtpmap:101 telephone-event/%d" % (48000 if codec == "opus" else 8000), "a=fmtp:101 0-15",
              "a=ptime:20"] + list(extra) + ["a=sendrecv"]
    return "\r\n".join(lines) + "\r\n"


def spare_udp_port():
    """A UDP port another process can bind a moment later. It comes from below the
    kernel's ephemeral range: one picked there and released can be taken in between by
    any socket bound to port 0 (many tests run at once). Random, so two tests rarely try
    the same one; it is checked free when picked."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    low, high = 10000, max(11000, min(ephemeral_low, 65000))
    for _ in range(200):
        port = random.randrange(low, high)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no spare UDP port in %d-%d" % (low, high))


class RtpPeer:
    """One socket on 127.0.0.1. `send_pcmu(samples)` queues 8 kHz samples to send as
    PCMU; when the queue is empty the tone of `start_tone` is sent, else silence, so the
    far end always hears a stream. `send=False` sends nothing until `start_tone`.
    `relay_to(port)` instead forwards what arrives from the stream to `port` and sends
    what arrives from elsewhere to the stream.

    `follow=True` answers the latest sender (a stream restarted on another port is
    followed); `follow=False` keeps the first sender and counts others in `foreign`
    (on a shared machine, a stream meant for an earlier owner of this port)."""

    def __init__(self, pt=0, ptime_ms=20, send=True, follow=True):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        # A closed port answers with an error at once: the stream's program has ended, and
        # sending on would reach the next program to bind that port (see _refused).
        self.sock.setsockopt(socket.IPPROTO_IP, IP_RECVERR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.pt = pt
        self.ptime = ptime_ms / 1000.0
        self.spp = 8 * ptime_ms
        self.send_enabled = send
        self.follow = follow
        self.foreign = 0
        self.remote = None        # where the stream sends from (learnt, or set)
        self._heard = None        # monotonic time of the stream's last packet
        self._hung_up = False
        self.received = []        # Packet, from the stream
        self.sent = []            # (monotonic time, sequence, first sample index)
        self.relayed_out = 0
        self.relayed = []         # monotonic time each codec packet came to be relayed
        self.lock = threading.Lock()
        self._queue = []
        self._freq = None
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

    def send_pcmu(self, samples, replace=False):
        """Queues samples; `replace` drops what is still queued (the party starts over)."""
        with self.lock:
            if replace:
                self._queue = []
            self._queue.extend(samples)

    def start_tone(self, freq):
        """Sends from now on: a steady tone of `freq` Hz (None: silence) whenever no
        queued samples are left."""
        self._freq = freq
        self.send_enabled = True

    def set_tone(self, freq):
        self._freq = freq

    def hang_up(self):
        """The call ends: nothing more is sent (received packets are still kept). Call it
        when the stream is stopped: its port is free for the next program, which would
        take our packets for its own stream and answer us (symmetric RTP)."""
        self._hung_up = True

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join()
            self._thread = None
        self.sock.close()

    def packets(self, pt=None, since=0.0):
        """Packets from the stream (of payload type pt) that arrived at or after the
        monotonic time `since`."""
        with self.lock:
            return [p for p in self.received if (pt is None or p.pt == pt) and p.t >= since]

    def wait_packets(self, n, timeout=30.0, pred=None, since=0.0):
        """Waits until n packets (matching pred) arrived at or after since; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            got = [p for p in self.packets(since=since) if pred is None or pred(p)]
            if len(got) >= n:
                return got
            if time.monotonic() > deadline:
                raise TimeoutError("%d of %d RTP packets received" % (len(got), n))
            time.sleep(0.02)

    def _recv(self):
        return recv_stamped(self.sock)

    def _run(self):
        next_send = time.monotonic()
        while not self._stop.is_set():
            now = time.monotonic()
            wait = max(0.0, next_send - now) if self.send_enabled and self._may_send() else 0.05
            ready, _, _ = select.select([self.sock], [], [], min(wait, 0.05))
            if ready:
                try:
                    data, src, t = self._recv()
                except ConnectionRefusedError:
                    self._refused()
                    continue
                except OSError:
                    continue
                if self._relay and src == self._codec_src:
                    if self._may_send():  # nothing to send to before the stream's first packet
                        if self._send(data, self.remote):
                            self.relayed_out += 1
                            with self.lock:
                                self.relayed.append(t)
                    continue
                p = parse(data, t, src)
                if p is None:
                    continue
                if not self.follow and self.remote is not None and src != self.remote:
                    self.foreign += 1
                    continue
                self.remote = src
                self._heard = time.monotonic()
                with self.lock:
                    self.received.append(p)
                if self._relay:
                    self._send(data, self._relay)
                continue
            if self.send_enabled and time.monotonic() >= next_send and self._may_send():
                self._send_one()
                next_send += self.ptime
                if time.monotonic() - next_send > 5 * self.ptime:  # stalled: start afresh
                    next_send = time.monotonic()

    def _send(self, data, to):
        try:
            self.sock.sendto(data, to)
            return True
        except ConnectionRefusedError:
            self._refused()
        except OSError:
            pass
        return False

    def _refused(self):
        """A packet of ours found no socket. Reads every queued error (each names the
        packet's destination); when one was the stream's, quiet until the stream sends
        again (a stream restarted on the same port is answered again)."""
        while True:
            try:
                _, _, _, dest = self.sock.recvmsg(1, 512, socket.MSG_ERRQUEUE | socket.MSG_DONTWAIT)
            except OSError:  # the queue is empty
                return
            if dest == self.remote:
                self._heard = float("-inf")

    def _may_send(self):
        """True while the stream is alive: a preset remote until the stream's first
        packet, then only while it keeps sending."""
        if self.remote is None or self._hung_up:
            return False
        return self._heard is None or time.monotonic() - self._heard <= QUIET_S

    def _send_one(self):
        with self.lock:
            chunk = self._queue[:self.spp]
            del self._queue[:self.spp]
        freq = self._freq
        if not chunk and freq:
            chunk = audio.tone(freq, self.spp / 8000.0, 8000, TONE_AMPLITUDE, self._sample_index / 8000.0)
        chunk += [0] * (self.spp - len(chunk))
        hdr = struct.pack("!BBHII", 0x80, self.pt | (0x80 if self._seq == 4000 else 0), self._seq, self._ts,
                          self._ssrc)
        self._send(hdr + audio.ulaw_encode(chunk), self.remote)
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
