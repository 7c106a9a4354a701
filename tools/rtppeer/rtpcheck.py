#!/usr/bin/env python3
"""Independent RTP/RTCP decoder (RFC 3550), written from the RFC for tests.

Reads an RFC 4571 stream file (16-bit length, then one packet) and prints one
JSON object per packet. Usage: rtpcheck.py rtp|rtcp FILE
"""
import json
import struct
import sys


def rtp(p):
    if len(p) < 12:
        return {"error": "short"}
    b0, b1, seq, ts, ssrc = struct.unpack("!BBHII", p[:12])
    v, pad, ext, cc = b0 >> 6, (b0 >> 5) & 1, (b0 >> 4) & 1, b0 & 15
    off = 12 + 4 * cc
    end = len(p)
    if ext:
        _, words = struct.unpack("!HH", p[off:off + 4])
        off += 4 + 4 * words
    if pad:
        end -= p[-1]
    return {"v": v, "p": pad, "x": ext, "cc": cc, "m": b1 >> 7, "pt": b1 & 127, "seq": seq, "ts": ts,
            "ssrc": ssrc, "payload": p[off:end].hex()}


def blocks(p, off, count):
    out = []
    for _ in range(count):
        ssrc, fl, hi, lo, ext, jit, lsr, dlsr = struct.unpack("!IBBHIIII", p[off:off + 24])
        lost = (hi << 16) | lo
        if lost & 0x800000:
            lost -= 0x1000000
        out.append({"ssrc": ssrc, "fraction": fl, "lost": lost, "ext_seq": ext, "jitter": jit, "lsr": lsr,
                     "dlsr": dlsr})
        off += 24
    return out


def rtcp(p):
    res = []
    off = 0
    while off + 4 <= len(p):
        b0, pt, length = struct.unpack("!BBH", p[off:off + 4])
        n = (length + 1) * 4
        body = p[off:off + n]
        if b0 >> 6 != 2 or len(body) < n:
            res.append({"error": "bad header"})
            break
        count = b0 & 31
        item = {"pt": pt, "count": count, "len": n}
        if pt == 200:
            ssrc, ntp_s, ntp_f, rts, pkts, octets = struct.unpack("!IIIIII", body[4:28])
            item.update(ssrc=ssrc, ntp_sec=ntp_s, rtp_ts=rts, packets=pkts, octets=octets,
                        blocks=blocks(body, 28, count))
        elif pt == 201:
            item.update(ssrc=struct.unpack("!I", body[4:8])[0], blocks=blocks(body, 8, count))
        elif pt == 202:
            chunks = []
            q = 4
            for _ in range(count):
                ssrc = struct.unpack("!I", body[q:q + 4])[0]
                q += 4
                items = {}
                while body[q] != 0:
                    t, ln = body[q], body[q + 1]
                    items[str(t)] = body[q + 2:q + 2 + ln].decode("utf-8", "replace")
                    q += 2 + ln
                q = (q + 4) & ~3
                chunks.append({"ssrc": ssrc, "items": items})
            item.update(chunks=chunks)
        elif pt == 203:
            item.update(ssrcs=[struct.unpack("!I", body[4 + 4 * i:8 + 4 * i])[0] for i in range(count)])
        res.append(item)
        off += n
    return res


def main():
    kind, path = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    off = 0
    while off + 2 <= len(data):
        (n,) = struct.unpack("!H", data[off:off + 2])
        pkt = data[off + 2:off + 2 + n]
        off += 2 + n
        print(json.dumps(rtp(pkt) if kind == "rtp" else rtcp(pkt)))


if __name__ == "__main__":
    main()
