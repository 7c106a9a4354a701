#!/usr/bin/env python3
"""The desktop's end of the raw channel for the plug-in's echo test (standard library).

Sends blocks of consecutive 32-bit little-endian numbers (0 .. 9999, then again from 0)
over an inherited AF_UNIX SOCK_SEQPACKET descriptor, one block per write, and checks
that the bytes that come back are the bytes sent, in order (the echo may cut blocks).

    echopeer.py --fd N [--blocks N] [--numbers K] [--wrong-at I] [--extra-bytes B]
                [--timeout S]

--wrong-at I puts a wrong number into block I; --extra-bytes B appends B bytes that are
not a whole number to every block (a 6-byte block is --numbers 1 --extra-bytes 2).
Prints "sent <bytes>" and "echoed <bytes>"; exit 0 when every byte came back.
"""
import argparse
import select
import socket
import struct
import sys
import time

CYCLE = 10000


def blocks(count, numbers, wrong_at=-1, extra=0):
    n = 0
    for i in range(count):
        vals = []
        for _ in range(numbers):
            vals.append(n)
            n = (n + 1) % CYCLE
        if i == wrong_at:
            vals[0] = (vals[0] + 7777) & 0xFFFFFFFF
        yield struct.pack("<%dI" % len(vals), *vals) + b"\xAB" * extra


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--fd", type=int, required=True)
    ap.add_argument("--blocks", type=int, default=10)
    ap.add_argument("--numbers", type=int, default=100)
    ap.add_argument("--wrong-at", type=int, default=-1)
    ap.add_argument("--extra-bytes", type=int, default=0)
    ap.add_argument("--timeout", type=float, default=20.0)
    a = ap.parse_args(argv)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET, 0, fileno=a.fd)
    s.setblocking(False)
    out = list(blocks(a.blocks, a.numbers, a.wrong_at, a.extra_bytes))
    sent = b"".join(out)
    got = bytearray()
    end = time.monotonic() + a.timeout
    while len(got) < len(sent) and time.monotonic() < end:
        r, w, _ = select.select([s], [s] if out else [], [], 0.05)
        if w and out:
            try:
                s.send(out[0])
                out.pop(0)
            except BlockingIOError:
                pass
        if r:
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            if not chunk:
                break
            got += chunk
    print("sent %d" % len(sent))
    print("echoed %d" % len(got), flush=True)
    return 0 if bytes(got) == sent else 1


if __name__ == "__main__":
    sys.exit(main())
