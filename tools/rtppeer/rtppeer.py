#!/usr/bin/env python3
"""A one-socket RTP peer for tests, written from RFC 3550.

It binds one UDP socket on 127.0.0.1 (port printed on the first line of
standard output) and runs until SIGINT/SIGTERM or --seconds:
- every packet from the stream under test (--ours HOST:PORT, or the first
  sender when not given) is recorded as one JSON line in --record (arrival
  time in ms, version, marker, payload type, sequence, timestamp, SSRC,
  payload size; arrival as the kernel stamped it);
- echo mode: each of those packets is sent back with the peer's own SSRC,
  sequence and timestamps, its payload unchanged, with optional loss,
  duplication and reordering (--drop, --dup, --swap: lists of the peer's
  sequence indexes);
- relay mode: packets from the stream go on to --forward PORT; packets from
  any other sender (a GStreamer pipeline) go to the stream. With --ours-first
  the first sender is the stream (its port need not be known in advance).
"""
import argparse
import json
import os
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness.rtp import SO_TIMESTAMPNS, recv_stamped  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["echo", "relay", "record"], default="record")
    ap.add_argument("--ours")
    ap.add_argument("--ours-first", action="store_true", help="relay: the first sender is the stream")
    ap.add_argument("--forward", type=int)
    ap.add_argument("--record")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--drop", default="")
    ap.add_argument("--dup", default="")
    ap.add_argument("--swap", default="")
    ap.add_argument("--only-pt", type=int, help="relay: forward only this payload type")
    a = ap.parse_args()
    drop = {int(x) for x in a.drop.split(",") if x}
    dup = {int(x) for x in a.dup.split(",") if x}
    swap = {int(x) for x in a.swap.split(",") if x}

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)  # arrival times from the kernel
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1], flush=True)
    ours = None
    if a.ours:
        h, p = a.ours.rsplit(":", 1)
        ours = (h, int(p))
    rec = open(a.record, "w") if a.record else None
    stop = [False]

    def on_signal(*_):
        stop[0] = True

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    s.settimeout(0.1)
    end = time.monotonic() + a.seconds
    t0 = time.monotonic()
    out_seq, out_ts, idx = 1000, 50000, 0
    last_ts = None
    held = None
    while not stop[0] and time.monotonic() < end:
        try:
            data, src, arrived = recv_stamped(s)
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        if ours is None and (a.mode != "relay" or a.ours_first):
            ours = src
        from_stream = (src == ours) if ours else True
        if a.mode == "relay" and not from_stream:
            s.sendto(data, ours)
            continue
        if not from_stream:
            continue  # another program's packet: neither recorded nor echoed
        if len(data) >= 12 and rec:
            b0, b1, seq, ts, ssrc = struct.unpack("!BBHII", data[:12])
            rec.write(json.dumps({"t": round((arrived - t0) * 1000, 3), "v": b0 >> 6, "m": b1 >> 7,
                                  "pt": b1 & 127, "seq": seq, "ts": ts, "ssrc": ssrc,
                                  "len": len(data) - 12, "payload": data[12 + 4 * (b0 & 15):].hex()}) + "\n")
            rec.flush()
        if a.mode == "relay":
            if a.only_pt is None or (len(data) >= 2 and (data[1] & 127) == a.only_pt):
                s.sendto(data, ("127.0.0.1", a.forward))
        elif a.mode == "echo" and len(data) >= 12:
            b0, b1, seq, ts, ssrc = struct.unpack("!BBHII", data[:12])
            step = 160 if last_ts is None else (ts - last_ts) & 0xFFFFFFFF
            last_ts = ts
            out_ts = (out_ts + step) & 0xFFFFFFFF
            out_seq = (out_seq + 1) & 0xFFFF
            pkt = struct.pack("!BBHII", 0x80, b1 & 127, out_seq, out_ts, 0x5EED5EED) + data[12 + 4 * (b0 & 15):]
            i = idx
            idx += 1
            if i in drop:
                continue
            if i in swap:
                held = pkt
                continue
            s.sendto(pkt, src)
            if held is not None:
                s.sendto(held, src)
                held = None
            if i in dup:
                s.sendto(pkt, src)
    if rec:
        rec.close()


if __name__ == "__main__":
    main()
