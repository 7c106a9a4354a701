"""An RTP peer with one UDP socket, written from RFC 3550 and RFC 4733, for tests and
demos (standard library only).

    peer = rtpkit.RtpPeer()                      # bound on 127.0.0.1, port peer.port
    remote_sdp = rtpkit.sdp(peer.port)           # PCMU 0 + telephone-event 101
    peer.start_tone(400)                         # PCMU tone to whoever sends to us
    ...
    peer.packets()                               # every RTP packet received, in order
    rtpkit.pcmu_samples(peer.packets())          # the audio they carried
    rtpkit.dtmf_digits(peer.packets(), 101)      # the RFC 4733 digits they carried
    peer.close()

The peer answers the address its first packet came from (symmetric RTP), so the engine's
port need not be known in advance.
"""
import socket
import struct
import threading
import time

import audio

PCMU = 0
EVENT_PT = 101
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
DTMF_EVENTS = "0123456789*#ABCD"


def sdp(port, host="127.0.0.1", codecs=((0, "PCMU/8000"), (101, "telephone-event/8000")), ptime=20,
        session="peer", extra=()):
    """An audio offer or answer for one media line on host:port."""
    pts = " ".join(str(pt) for pt, _ in codecs)
    lines = ["v=0", "o=- 1 1 IN IP4 %s" % host, "s=%s" % session, "c=IN IP4 %s" % host, "t=0 0",
             "m=audio %d RTP/AVP %s" % (port, pts)]
    for pt, name in codecs:
        lines.append("a=rtpmap:%d %s" % (pt, name))
        if name.startswith("telephone-event"):
            lines.append("a=fmtp:%d 0-16" % pt)
    lines.append("a=ptime:%d" % ptime)
    lines.extend(extra)
    lines.append("a=sendrecv")
    return "\r\n".join(lines) + "\r\n"


class Packet:
    """One received RTP packet; t is its arrival (time.monotonic() scale)."""
    __slots__ = ("t", "src", "marker", "pt", "seq", "ts", "ssrc", "payload")

    def __init__(self, t, src, data):
        b0, b1, self.seq, self.ts, self.ssrc = struct.unpack("!BBHII", data[:12])
        self.t = t
        self.src = src
        self.marker = b1 >> 7
        self.pt = b1 & 0x7F
        off = 12 + 4 * (b0 & 0x0F)
        if b0 & 0x10 and len(data) >= off + 4:  # header extension
            off += 4 + 4 * struct.unpack("!H", data[off + 2:off + 4])[0]
        payload = data[off:]
        if b0 & 0x20 and payload:  # padding
            payload = payload[:-payload[-1]]
        self.payload = payload


class RtpPeer:
    """One UDP socket; a receiver thread records RTP from one party (`target`, else the
    first sender), an optional sender sends a PCMU tone (or silence) every ptime to it."""

    def __init__(self, host="127.0.0.1", port=0, target=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Arrival times from the kernel: a busy test process reads late, not the packets.
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((host, port))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.target = target
        self._lock = threading.Lock()
        self._packets = []
        self.foreign = 0  # packets from other senders than the target, dropped
        self._stop = threading.Event()
        self._freq = None
        self._sent = 0
        self._rx = threading.Thread(target=self._receive, daemon=True)
        self._rx.start()
        self._tx = None

    def _receive(self):
        while not self._stop.is_set():
            try:
                data, anc, _, src = self.sock.recvmsg(65536, socket.CMSG_SPACE(16))
            except socket.timeout:
                continue
            except OSError:
                return
            t = time.monotonic()
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                    sec, nsec = struct.unpack("qq", value[:16])
                    t -= max(0.0, time.time() - (sec + nsec / 1e9))
            if len(data) < 12 or data[0] >> 6 != 2 or 72 <= (data[1] & 0x7F) <= 76:
                continue  # not RTP, or RTCP
            with self._lock:
                if self.target is None:
                    self.target = src
                if src != self.target:
                    # Another sender (on a shared machine, a stream meant for an earlier
                    # owner of this port): not the party under test.
                    self.foreign += 1
                    continue
                self._packets.append(Packet(t, src, data))

    def _send(self, ptime):
        seq, ts, ssrc = 4000, 90000, 0x5EED0001
        n = 8 * ptime
        phase = 0
        next_at = time.monotonic()
        while not self._stop.is_set():
            target, freq = self.target, self._freq
            if target is not None:
                if freq:
                    samples = audio.tone(freq, n / 8000.0, 8000, start=phase / 8000.0)
                else:
                    samples = [0] * n
                pkt = struct.pack("!BBHII", 0x80, PCMU, seq, ts, ssrc) + audio.ulaw_encode(samples)
                try:
                    self.sock.sendto(pkt, target)
                    self._sent += 1
                except OSError:
                    pass
                seq = (seq + 1) & 0xFFFF
                ts = (ts + n) & 0xFFFFFFFF
                phase += n
            next_at += ptime / 1000.0
            delay = next_at - time.monotonic()
            if delay > 0:
                self._stop.wait(delay)
            else:
                next_at = time.monotonic()

    def start_tone(self, freq, ptime=20):
        """Sends PCMU every ptime ms: a tone of freq Hz (None: silence)."""
        self._freq = freq
        if self._tx is None:
            self._tx = threading.Thread(target=self._send, args=(ptime,), daemon=True)
            self._tx.start()

    def set_tone(self, freq):
        self._freq = freq

    @property
    def sent(self):
        return self._sent

    def packets(self, since=0.0):
        """Packets received at or after the monotonic time since."""
        with self._lock:
            return [p for p in self._packets if p.t >= since]

    def count(self):
        with self._lock:
            return len(self._packets)

    def wait_packets(self, n, timeout=10.0, pred=None, since=0.0):
        """Waits until n packets (matching pred) arrived after since; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            got = [p for p in self.packets(since) if pred is None or pred(p)]
            if len(got) >= n:
                return got
            if time.monotonic() > deadline:
                raise TimeoutError("%d of %d RTP packets received" % (len(got), n))
            time.sleep(0.02)

    def close(self):
        self._stop.set()
        for t in (self._rx, self._tx):
            if t is not None:
                t.join(2.0)
        self.sock.close()


def pcmu_samples(packets):
    """The audio of the PCMU packets, in arrival order."""
    out = []
    for p in packets:
        if p.pt == PCMU:
            out.extend(audio.ulaw_decode(p.payload))
    return out


def dtmf_digits(packets, pt=EVENT_PT):
    """The RFC 4733 digits of the packets: one per event (one RTP timestamp)."""
    digits = []
    seen = set()
    for p in packets:
        if p.pt != pt or len(p.payload) < 4:
            continue
        if p.ts in seen:
            continue
        seen.add(p.ts)
        event = p.payload[0]
        digits.append(DTMF_EVENTS[event] if event < len(DTMF_EVENTS) else "?")
    return "".join(digits)
