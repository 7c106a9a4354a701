#!/usr/bin/env python3
"""The softphone's side of the control protocol, for tests (standard library only).

Wire format: each packet is a 26-byte big-endian header

    isRequest u8, silent u8, cmd i32, contextToDispatch i32, contextToReply i32,
    ver i32, payloadSize u32, crc u32 (CRC-32 of the first 18 bytes)

followed by the payload: the message's fields in declaration order, each a type code
(a msgpack unsigned) and the value in the old raw family of msgpack. The in-band
command b"TcpTranspCmd Disc" may stand between packets instead of a header.

Use as a module (Peer, encode_message, decode_payload, REQUESTS, ANSWERS) or as a
command line tool:

    hvpeer.py serve [--port N]   accept one engine connection, print what arrives as
                                 JSON lines, send the requests read from stdin as JSON
                                 lines {"type": "DtmfData", "fields": {...}} or the
                                 word "disc" for the in-band command.
"""
import argparse
import json
import select
import socket
import struct
import sys
import threading
import time
import zlib

HEADER = struct.Struct(">BBiiiiII")
HEADER_SIZE = HEADER.size  # 26
VERSION = 1
DISC = b"TcpTranspCmd Disc"
MAX_PAYLOAD = 16 * 1024 * 1024

# Field type codes of the positional form.
T_BOOL, T_INT, T_FLOAT, T_STR, T_WSTR, T_BYTES, T_ENUM, T_VEC = 0, 3, 8, 10, 11, 12, 14, 15

# Part types and messages: (field name, type); a type is a code, ("vec", item type) or
# ("obj", part name). Field order is the wire order.
PARTS = {
    "AudioDevice": [("m_pjName", T_WSTR), ("m_uiName", T_WSTR)],
    "AudioDeviceList": [("m_devices", ("vec", ("obj", "AudioDevice"))), ("m_input", T_BOOL),
                        ("m_default", T_INT)],
}

MESSAGES = {
    "StreamStartData": [("m_name", T_STR), ("m_localSdp", T_STR), ("m_remoteSdp", T_STR)],
    "StreamStopData": [("m_name", T_STR)],
    "GlobalState": [("m_muted", T_BOOL), ("m_micTrackiinkEnabled", T_BOOL)],
    "DtmfData": [("m_streamName", T_STR), ("m_digits", T_STR)],
    "DtmfPlayer": [("m_name", T_STR), ("m_dtmf", T_STR), ("m_withOffset", T_BOOL)],
    "DtmfDetector": [("m_name", T_STR), ("m_start", T_BOOL)],
    "SetAudioDeviceRequest": [("m_microphone", ("obj", "AudioDevice")), ("m_speaker", ("obj", "AudioDevice"))],
    "SetSpkDigitalLevel": [("m_level", T_INT)],
    "SetMicDigitalLevel": [("m_level", T_INT)],
    "DevVolume": [("m_deviceType", T_INT), ("m_deviceName", T_WSTR), ("m_deviceVolume", T_FLOAT)],
    "MicLevelTrackingEnable": [("m_enable", T_BOOL)],
    "AgcCtrl": [("m_enable", T_BOOL)],
    "TestAudioDev": [("_", T_BOOL)],
    "SpkMp3Binary": [("m_data", T_BYTES)],
    "Error": [("m_err", T_WSTR)],
    "ClientInfo": [("m_jsonInfo", T_WSTR), ("m_ringtonExists", T_BOOL)],
    "ClientEvent": [("m_sender", T_STR), ("m_type", T_ENUM), ("m_data", ("vec", T_STR))],
    "AudioDeviceListUpdate": [("m_speakers", ("obj", "AudioDeviceList")),
                              ("m_microphones", ("obj", "AudioDeviceList"))],
    "MicLevelTracking": [("m_level", T_INT)],
}

# Command lists: the index is the position.
REQUESTS = ["StreamStartData", "StreamStopData", "GlobalState", "DtmfData", "DtmfPlayer", "DtmfDetector",
            "SetAudioDeviceRequest", "SetSpkDigitalLevel", "SetMicDigitalLevel", "DevVolume",
            "MicLevelTrackingEnable", "AgcCtrl", "TestAudioDev", "SpkMp3Binary"]
ANSWERS = ["Error", "ClientInfo", "ClientEvent", "AudioDeviceListUpdate", "DevVolume", "MicLevelTracking"]
SILENT_ANSWERS = {"MicLevelTracking"}
CLIENT_EVENT_TYPES = ["DtmfPlayCompleted", "DtmfOffsPlayCompleted", "DtmfDetected"]


class ProtocolError(Exception):
    pass


# ---------------------------------------------------------------- msgpack subset

def _pack_uint(v):
    if v < 0x80:
        return bytes([v])
    if v <= 0xFF:
        return b"\xcc" + bytes([v])
    if v <= 0xFFFF:
        return b"\xcd" + struct.pack(">H", v)
    if v <= 0xFFFFFFFF:
        return b"\xce" + struct.pack(">I", v)
    return b"\xcf" + struct.pack(">Q", v)


def _pack_int(v):
    if v >= 0:
        return _pack_uint(v)
    if v >= -32:
        return struct.pack(">b", v)
    if v >= -128:
        return b"\xd0" + struct.pack(">b", v)
    if v >= -32768:
        return b"\xd1" + struct.pack(">h", v)
    if v >= -2 ** 31:
        return b"\xd2" + struct.pack(">i", v)
    return b"\xd3" + struct.pack(">q", v)


def _pack_raw(b):
    n = len(b)
    if n < 32:
        head = bytes([0xA0 | n])
    elif n <= 0xFFFF:
        head = b"\xda" + struct.pack(">H", n)
    else:
        head = b"\xdb" + struct.pack(">I", n)
    return head + b


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ProtocolError("payload too short")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def item(self):
        m = self.take(1)[0]
        if m < 0x80:
            return m
        if m >= 0xE0:
            return m - 0x100
        if 0xA0 <= m <= 0xBF:
            return self.take(m & 0x1F)
        fixed = {0xCC: ">B", 0xCD: ">H", 0xCE: ">I", 0xCF: ">Q", 0xD0: ">b", 0xD1: ">h", 0xD2: ">i",
                 0xD3: ">q", 0xCA: ">f", 0xCB: ">d"}
        if m in fixed:
            fmt = fixed[m]
            return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]
        if m == 0xDA:
            return self.take(struct.unpack(">H", self.take(2))[0])
        if m == 0xDB:
            return self.take(struct.unpack(">I", self.take(4))[0])
        raise ProtocolError("unexpected msgpack marker 0x%02x" % m)

    def int_item(self):
        v = self.item()
        if not isinstance(v, int):
            raise ProtocolError("integer expected")
        return v


def _utf16_units(text):
    raw = text.encode("utf-16-be", "surrogatepass")
    return struct.unpack(">%dH" % (len(raw) // 2), raw)


def _encode_value(t, v):
    if isinstance(t, tuple):
        kind, inner = t
        if kind == "obj":
            return _encode_fields(PARTS[inner], v)
        out = _pack_uint(T_VEC) + _pack_uint(len(v))
        if isinstance(inner, tuple):
            return out + b"".join(_encode_fields(PARTS[inner[1]], x) for x in v)
        return out + b"".join(_encode_value(inner, x) for x in v)
    code = _pack_uint(t)
    if t == T_BOOL:
        return code + _pack_uint(1 if v else 0)
    if t in (T_INT, T_ENUM):
        return code + _pack_int(int(v))
    if t == T_FLOAT:
        return code + b"\xca" + struct.pack(">f", v)
    if t == T_STR:
        return code + _pack_raw(v.encode("utf-8") if isinstance(v, str) else bytes(v))
    if t == T_WSTR:
        units = _utf16_units(v)
        return code + _pack_uint(len(units)) + b"".join(_pack_uint(u) for u in units)
    if t == T_BYTES:
        b = bytes(v)
        return code + _pack_uint(len(b)) + (_pack_raw(b) if b else b"")
    raise ValueError("unknown type %r" % (t,))


def _default_value(t):
    if isinstance(t, tuple):
        return [] if t[0] == "vec" else {name: _default_value(ft) for name, ft in PARTS[t[1]]}
    return {T_BOOL: False, T_INT: 0, T_ENUM: 0, T_FLOAT: 0.0, T_STR: "", T_WSTR: "", T_BYTES: b""}[t]


def _encode_fields(schema, fields):
    unknown = set(fields) - {name for name, _ in schema}
    if unknown:
        raise ValueError("unknown fields %s" % sorted(unknown))
    return b"".join(_encode_value(t, fields.get(name, _default_value(t))) for name, t in schema)


def _decode_value(r, t):
    if isinstance(t, tuple):
        kind, inner = t
        if kind == "obj":
            return _decode_fields(r, PARTS[inner])
        if r.int_item() != T_VEC:
            raise ProtocolError("vector expected")
        n = r.int_item()
        if n > len(r.data) - r.pos:
            raise ProtocolError("vector count beyond the payload")
        if isinstance(inner, tuple):
            return [_decode_fields(r, PARTS[inner[1]]) for _ in range(n)]
        return [_decode_value(r, inner) for _ in range(n)]
    code = r.int_item()
    if code != t:
        raise ProtocolError("type code %d expected, got %d" % (t, code))
    if t == T_BOOL:
        return r.int_item() != 0
    if t in (T_INT, T_ENUM):
        return r.int_item()
    if t == T_FLOAT:
        v = r.item()
        if not isinstance(v, (int, float)):
            raise ProtocolError("float expected")
        return float(v)
    if t == T_STR:
        v = r.item()
        if not isinstance(v, bytes):
            raise ProtocolError("raw expected")
        return v.decode("utf-8", "replace")
    if t == T_WSTR:
        n = r.int_item()
        units = [r.int_item() for _ in range(n)]
        return struct.pack(">%dH" % n, *units).decode("utf-16-be", "surrogatepass")
    if t == T_BYTES:
        n = r.int_item()
        if n == 0:
            return b""
        v = r.item()
        if not isinstance(v, bytes) or len(v) != n:
            raise ProtocolError("byte array size mismatch")
        return v
    raise ValueError("unknown type %r" % (t,))


def _decode_fields(r, schema):
    return {name: _decode_value(r, t) for name, t in schema}


def encode_message(name, fields=None):
    """The positional payload of a message given as a dict of its fields (missing
    fields take their cleared values)."""
    return _encode_fields(MESSAGES[name], fields or {})


def decode_payload(name, payload):
    r = _Reader(payload)
    fields = _decode_fields(r, MESSAGES[name])
    if r.pos != len(payload):
        raise ProtocolError("%d bytes left over" % (len(payload) - r.pos))
    return fields


# ---------------------------------------------------------------- packets

def header_bytes(is_request, cmd, payload_size, silent=False, to_dispatch=0, to_reply=0, ver=VERSION, crc=None):
    covered = struct.pack(">BBiiii", 1 if is_request else 0, 1 if silent else 0, cmd, to_dispatch, to_reply, ver)
    if crc is None:
        crc = zlib.crc32(covered) & 0xFFFFFFFF
    return covered + struct.pack(">II", payload_size, crc)


def make_packet(name, fields=None, is_request=True, to_dispatch=0, to_reply=0):
    names = REQUESTS if is_request else ANSWERS
    payload = encode_message(name, fields)
    silent = (not is_request) and name in SILENT_ANSWERS
    return header_bytes(is_request, names.index(name), len(payload), silent, to_dispatch, to_reply) + payload


class Packet:
    def __init__(self, header, payload, name, fields):
        (self.is_request, self.silent, self.cmd, self.to_dispatch, self.to_reply, self.ver,
         self.payload_size, self.crc) = header
        self.payload = payload
        self.name = name
        self.fields = fields

    def as_json(self):
        def plain(v):
            if isinstance(v, bytes):
                return v.hex()
            if isinstance(v, dict):
                return {k: plain(x) for k, x in v.items()}
            if isinstance(v, list):
                return [plain(x) for x in v]
            return v
        return {"type": self.name, "cmd": self.cmd, "silent": self.silent, "fields": plain(self.fields)}


class StreamDecoder:
    """Cuts the engine's byte stream into answer packets; recognises the in-band command
    where a header would start, however the bytes were chunked."""

    def __init__(self, names=ANSWERS, is_request=False):
        self.names = names
        self.is_request = is_request
        self.buffer = b""
        self.disc = False

    def feed(self, data):
        """Returns the complete items: Packet objects, or the string "disc"."""
        self.buffer += data
        out = []
        while not self.disc:
            b = self.buffer
            if b and DISC.startswith(b[:len(DISC)]):
                if len(b) < len(DISC):
                    break
                self.disc = True
                self.buffer = b[len(DISC):]
                out.append("disc")
                break
            if len(b) < HEADER_SIZE:
                break
            header = HEADER.unpack(b[:HEADER_SIZE])
            crc = zlib.crc32(b[:18]) & 0xFFFFFFFF
            if crc != header[7]:
                raise ProtocolError("CRC code mismatch")
            size = header[6]
            if size > MAX_PAYLOAD:
                raise ProtocolError("payload size %d beyond the limit" % size)
            if len(b) < HEADER_SIZE + size:
                break
            payload = b[HEADER_SIZE:HEADER_SIZE + size]
            self.buffer = b[HEADER_SIZE + size:]
            if bool(header[0]) != self.is_request or header[5] != VERSION or not 0 <= header[2] < len(self.names):
                raise ProtocolError("bad packet header %r" % (header,))
            name = self.names[header[2]]
            out.append(Packet(header, payload, name, decode_payload(name, payload)))
        return out


class Peer:
    """Listens on loopback, accepts one engine connection, sends requests and receives
    answers and events."""

    def __init__(self, port=0, host="127.0.0.1"):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.decoder = StreamDecoder()
        self.pending = []
        self.closed = False

    def accept(self, timeout=10.0):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self

    def close(self):
        if self.conn:
            self.conn.close()
            self.conn = None
        self.listener.close()

    def send_raw(self, data, chunk=None, pause=0.0):
        """Writes bytes, optionally in pieces of `chunk` bytes with a pause between."""
        if not chunk:
            self.conn.sendall(data)
            return
        for i in range(0, len(data), chunk):
            self.conn.sendall(data[i:i + chunk])
            if pause:
                time.sleep(pause)

    def send(self, name, fields=None, **kw):
        self.send_raw(make_packet(name, fields), **kw)

    def send_disc(self, **kw):
        self.send_raw(DISC, **kw)

    def receive(self, timeout=10.0):
        """The next item (Packet or "disc"); None when the engine closed the link."""
        deadline = time.monotonic() + timeout
        while not self.pending:
            if self.closed:
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("nothing received")
            ready, _, _ = select.select([self.conn], [], [], left)
            if not ready:
                continue
            try:
                data = self.conn.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                self.closed = True
                continue
            self.pending.extend(self.decoder.feed(data))
        return self.pending.pop(0)

    def wait_closed(self, timeout=10.0):
        """True when the engine closes the link within the time; items before are dropped."""
        try:
            while self.receive(timeout) is not None:
                pass
            return True
        except TimeoutError:
            return False


# ---------------------------------------------------------------- command line

def _serve(args):
    peer = Peer(args.port)
    print(json.dumps({"listening": peer.port}), flush=True)
    peer.accept(timeout=args.timeout)
    print(json.dumps({"connected": True}), flush=True)

    def reader():
        while True:
            item = peer.receive(timeout=1e9)
            if item is None:
                print(json.dumps({"closed": True}), flush=True)
                return
            print(json.dumps(item.as_json() if item != "disc" else {"disc": True}), flush=True)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        if line == "disc":
            peer.send_disc()
            continue
        req = json.loads(line)
        peer.send(req["type"], req.get("fields"))
    t.join(args.timeout)
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description="Softphone side of the control protocol, for tests")
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve", help="accept one engine connection and exchange messages")
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--timeout", type=float, default=30.0)
    args = ap.parse_args(argv)
    return _serve(args)


if __name__ == "__main__":
    sys.exit(main())
