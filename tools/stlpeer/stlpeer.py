#!/usr/bin/env python3
"""The desktop's end of the session protocol on the virtual channel, for tests
(standard library only).

Packet: a 32-byte big-endian header, then the data:

    magic u32 (0x45006FA9), source id u64, session id u32, packet number u16,
    command u16, data size u32, data CRC-32 u32 (0 without data),
    header CRC-32 u32 over the 28 bytes before it

Commands: 0 cmdConnect, 1 cmdConnected, 2 cmdDisc, 3 cmdDisconnected, 4 cmdPing,
5 cmdPong, 6 cmdData. Each side numbers its packets of a session from 0 (u16,
wrapping). The server answers cmdConnect with cmdConnected (number 0, the same session
id, its own source id), cmdPing with cmdPong, cmdDisc with cmdDisconnected.

The channel is an AF_UNIX SOCK_SEQPACKET socket: one write is one channel chunk. Bytes
are cut into chunks at random (pieces of one packet, or several packets merged).

Use as a module (Packet, Reader, Channel, Server, Client) or as a command:

    stlpeer.py server --fd N [--seed S] [--max-chunk K] [--echo] [--connected-num K]
                       [--seconds T]
        plays the server; prints one line per event ("connected <sid>",
        "data <len>", "disconnected <why>"); --echo sends every data back.
        --hv-request NAME carries the control peer of tools/hvpeer: the session's data
        is decoded as the engine's packets ("hv <name>" per packet) and, once a
        ClientInfo arrived in a session, the request NAME (default fields) is sent.
    stlpeer.py client --fd N [--messages N] [--size N] [--misbehave KIND]
        connects, sends messages and expects them echoed, then disconnects; exit 0 on
        success. KIND: wrong-num, foreign-src, stale-session, foreign-connect: after the
        echoes one bad packet is sent and the client waits for the server's reaction
        (closing: the server's next packet is refused; stale: a ping still answered).
"""
import argparse
import errno
import os
import random
import select
import socket
import struct
import sys
import time
import zlib

MAGIC = 0x45006FA9
HEAD = struct.Struct(">IQIHHII")  # 28 bytes before the header CRC
HEADER_SIZE = 32
HEADER26 = 26  # the control protocol's header
MAX_DATA = 16 * 1024 * 1024
CONNECT, CONNECTED, DISC, DISCONNECTED, PING, PONG, DATA = range(7)
NAMES = ["cmdConnect", "cmdConnected", "cmdDisc", "cmdDisconnected", "cmdPing", "cmdPong", "cmdData"]


def crc32(b):
    return zlib.crc32(b) & 0xFFFFFFFF


class Packet:
    def __init__(self, src, session, num, cmd, data=b""):
        self.src, self.session, self.num, self.cmd, self.data = src, session, num & 0xFFFF, cmd, data

    def encode(self):
        head = HEAD.pack(MAGIC, self.src, self.session, self.num, self.cmd, len(self.data),
                         crc32(self.data) if self.data else 0)
        return head + struct.pack(">I", crc32(head)) + self.data

    def __repr__(self):
        name = NAMES[self.cmd] if self.cmd < len(NAMES) else str(self.cmd)
        return "%s sid=%d num=%d len=%d" % (name, self.session, self.num, len(self.data))


class Reader:
    """Reassembles packets from chunks; drops damaged ones and resynchronises."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, chunk):
        self.buf += chunk
        out = []
        while True:
            pos = self.buf.find(b"\x45\x00\x6f\xa9")
            if pos < 0:
                del self.buf[:max(0, len(self.buf) - 3)]
                return out
            del self.buf[:pos]
            if len(self.buf) < HEADER_SIZE:
                return out
            magic, src, sess, num, cmd, size, dcrc = HEAD.unpack_from(self.buf)
            (hcrc,) = struct.unpack_from(">I", self.buf, 28)
            if hcrc != crc32(bytes(self.buf[:28])) or size > MAX_DATA:
                del self.buf[:1]
                continue
            if len(self.buf) < HEADER_SIZE + size:
                return out
            data = bytes(self.buf[HEADER_SIZE:HEADER_SIZE + size])
            if (crc32(data) if data else 0) != dcrc:
                del self.buf[:1]
                continue
            del self.buf[:HEADER_SIZE + size]
            out.append(Packet(src, sess, num, cmd, data))


class Channel:
    """A SOCK_SEQPACKET end that never blocks the peer: it always reads what comes
    and writes from a queue, in random cuts of at most max_chunk bytes."""

    def __init__(self, sock, seed=1, max_chunk=65535):
        self.sock = sock
        self.sock.setblocking(False)
        self.rnd = random.Random(seed)
        self.max_chunk = max(1, min(max_chunk, 65535))
        self.out = bytearray()
        self.reader = Reader()
        self.closed = False

    def send(self, data):
        self.out += data

    def poll(self, timeout):
        """Moves bytes both ways for at most timeout seconds; the packets read."""
        r, w, _ = select.select([self.sock], [self.sock] if self.out else [], [], timeout)
        got = []
        if r:
            for _ in range(64):
                try:
                    chunk = self.sock.recv(65536)
                except BlockingIOError:
                    break
                if not chunk:
                    self.closed = True
                    break
                got += self.reader.feed(chunk)
        while self.out:
            n = min(len(self.out), self.rnd.randint(1, self.max_chunk))
            try:
                self.sock.send(bytes(self.out[:n]))
            except BlockingIOError:
                break
            del self.out[:n]
        return got


class Endpoint:
    def __init__(self, chan, src):
        self.chan, self.src = chan, src
        self.session = None
        self.tx = 0
        self.rx = 0
        self.dst = None

    def send(self, cmd, data=b"", num=None, src=None, session=None):
        p = Packet(self.src if src is None else src, self.session if session is None else session,
                   self.tx if num is None else num, cmd, data)
        if num is None:
            self.tx = (self.tx + 1) & 0xFFFF
        self.chan.send(p.encode())

    def check(self, p):
        """Session id, source id and number of a packet of the current session."""
        if p.session != self.session:
            return "session"
        if p.src != self.dst:
            return "source"
        if p.num != self.rx:
            return "number"
        self.rx = (self.rx + 1) & 0xFFFF
        return None


def control_packet(payload, cmd=0):
    """A control-protocol packet (26-byte header, tools/hvpeer) around payload."""
    covered = struct.pack(">BBiiii", 1, 0, cmd, 0, 0, 1)
    return covered + struct.pack(">II", len(payload), zlib.crc32(covered) & 0xFFFFFFFF) + payload


class Server(Endpoint):
    def __init__(self, chan, src=0x5E5E5E5E, echo=False, connected_num=0, out=sys.stdout, hv_send=None,
                 disc_after_data=False, hv_request=None):
        super().__init__(chan, src)
        self.hv_request = hv_request
        self.decoder = None
        self.disc_after_data = disc_after_data
        self.echo, self.connected_num, self.out = echo, connected_num, out
        self.last_ping = None
        # hv_send (count, size): once the first data of a session arrived (the engine
        # is there), send that many control packets and expect them back unchanged.
        self.hv_send = hv_send
        self.expected = None
        self.stream = bytearray()

    def say(self, text):
        print(text, file=self.out, flush=True)

    def close(self, why):
        if self.session is not None:
            self.say("disconnected %s" % why)
        self.session = None

    def on_packet(self, p):
        if self.session is None:
            if p.cmd != CONNECT:
                return
            if p.src == 0:
                self.say("disconnected dcWrongHeader")
                return
            self.session, self.dst, self.rx, self.tx = p.session, p.src, (p.num + 1) & 0xFFFF, 0
            self.expected = None
            self.decoder = None
            self.send(CONNECTED, num=self.connected_num)
            self.tx = 1
            self.last_ping = time.monotonic()
            self.say("connected %d" % p.session)
            return
        bad = self.check(p)
        if bad == "session":
            if p.cmd == CONNECT:
                self.close("dcWrongHeader")
            return
        if bad:
            self.close("dcWrongHeader")
            return
        if p.cmd == PING:
            self.send(PONG)
            self.last_ping = time.monotonic()
        elif p.cmd == DATA:
            self.say("data %d" % len(p.data))
            if self.disc_after_data:
                self.disc_after_data = False
                self.send(DISC)
                self.say("disc sent")
                return
            if self.echo:
                self.send(DATA, p.data)
            if self.hv_request:
                self.on_engine_data(p.data)
            if self.hv_send and self.expected is None:
                count, size = self.hv_send
                rnd = random.Random(size)
                self.expected = b"".join(control_packet(rnd.randbytes(size))
                                         for _ in range(count))
                self.stream = bytearray()
                pos = 0
                while pos < len(self.expected):  # one data message per packet
                    n = HEADER26 + struct.unpack_from(">I", self.expected, pos + 18)[0]
                    self.send(DATA, self.expected[pos:pos + n])
                    pos += n
            elif self.expected is not None:
                self.stream += p.data
                if len(self.stream) >= len(self.expected):
                    self.say("echo-ok" if bytes(self.stream[:len(self.expected)]) == self.expected else "echo-bad")
        elif p.cmd == DISC:
            self.send(DISCONNECTED)
            self.close("dcDiscRemote")

    def on_engine_data(self, data):
        hvpeer = _hvpeer()
        if self.decoder is None:
            self.decoder = hvpeer.StreamDecoder()
        for item in self.decoder.feed(data):
            name = item if isinstance(item, str) else item.name
            self.say("hv %s" % name)
            if name == "ClientInfo":
                self.send(DATA, hvpeer.make_packet(self.hv_request))
                self.say("hv-sent %s" % self.hv_request)

    def run(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.chan.closed:
            for p in self.chan.poll(0.05):
                self.on_packet(p)
            if self.session is not None and time.monotonic() - self.last_ping > 20.0:
                self.close("dcRspTimeout")


class Client(Endpoint):
    def __init__(self, chan, src=0xC1C1C1C1, session=0x1234567):
        super().__init__(chan, src)
        self.session = session

    def expect(self, cmds, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for p in self.chan.poll(0.05):
                if p.cmd in cmds:
                    return p
                self.pending.append(p)
            if self.chan.closed:
                break
        raise TimeoutError("no %s" % [NAMES[c] for c in cmds])

    def connect(self):
        self.pending = []
        self.tx = 0
        self.send(CONNECT)
        p = self.expect([CONNECTED])
        if p.num != 0 or p.session != self.session or p.src == 0:
            raise RuntimeError("bad cmdConnected %r" % p)
        self.dst, self.rx = p.src, 1

    def request(self, cmd, answer, data=b"", timeout=10.0):
        self.send(cmd, data)
        p = self.expect([answer], timeout)
        if self.check(p):
            raise RuntimeError("bad answer %r" % p)
        return p


def _hvpeer():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hvpeer"))
    import hvpeer
    return hvpeer


def _sock(fd):
    return socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET, 0, fileno=fd)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Desktop end of the session protocol, for tests")
    sub = ap.add_subparsers(dest="role", required=True)
    for name in ("server", "client"):
        s = sub.add_parser(name)
        s.add_argument("--fd", type=int, required=True)
        s.add_argument("--seed", type=int, default=1)
        s.add_argument("--max-chunk", type=int, default=65535)
        s.add_argument("--seconds", type=float, default=20.0)
    sub.choices["server"].add_argument("--echo", action="store_true")
    sub.choices["server"].add_argument("--connected-num", type=int, default=0)
    sub.choices["server"].add_argument("--disc-after-data", action="store_true",
                                       help="end the session with cmdDisc when its first data arrives")
    sub.choices["server"].add_argument("--hv-send", default=None,
                                       help="COUNT:SIZE control packets sent after the engine's first data")
    sub.choices["server"].add_argument("--hv-request", default=None,
                                       help="decode the engine's packets; send this request after ClientInfo")
    c = sub.choices["client"]
    c.add_argument("--messages", type=int, default=20)
    c.add_argument("--size", type=int, default=3000)
    c.add_argument("--misbehave", choices=["wrong-num", "foreign-src", "stale-session", "foreign-connect"])
    a = ap.parse_args(argv)
    chan = Channel(_sock(a.fd), a.seed, a.max_chunk)
    if a.role == "server":
        hv = tuple(int(x) for x in a.hv_send.split(":")) if a.hv_send else None
        Server(chan, echo=a.echo, connected_num=a.connected_num, hv_send=hv,
               disc_after_data=a.disc_after_data, hv_request=a.hv_request).run(a.seconds)
        return 0
    rnd = random.Random(a.seed)
    cl = Client(chan)
    cl.connect()
    for i in range(a.messages):
        data = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, a.size)))
        cl.send(DATA, data)
        p = cl.expect([DATA])
        if cl.check(p) or p.data != data:
            print("echo %d differs" % i, file=sys.stderr)
            return 1
    cl.request(PING, PONG)
    if a.misbehave == "stale-session":
        cl.send(DATA, b"old", num=cl.tx, session=cl.session ^ 0x55)  # numbered apart
        cl.request(PING, PONG)  # still connected
    elif a.misbehave:
        if a.misbehave == "wrong-num":
            cl.send(PING, num=cl.tx + 5)
        elif a.misbehave == "foreign-src":
            cl.send(PING, src=0x777)
        else:
            cl.send(CONNECT, num=0, session=cl.session + 1)
        # The server closed its session: a ping of the old session gets no pong.
        cl.send(PING)
        try:
            cl.expect([PONG], timeout=1.0)
            print("server still answers", file=sys.stderr)
            return 1
        except TimeoutError:
            pass
        return 0
    cl.request(DISC, DISCONNECTED)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
