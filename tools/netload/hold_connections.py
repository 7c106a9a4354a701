#!/usr/bin/env python3
"""Other work on the machine, as seen by the network tests: holds many established
loopback TCP connections (both ends in this process) and, optionally, leaves TIME_WAIT
entries in the system's TCP table, until interrupted. Prints "ready <held> <time_wait>"
once everything is in place.

    hold_connections.py [--connections 5000] [--time-wait 0]
"""
import argparse
import resource
import signal
import socket
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--connections", type=int, default=5000)
    ap.add_argument("--time-wait", type=int, default=0)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 2 * args.connections + 64
    if soft < need:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, max(hard, need)))
        except (ValueError, OSError):
            sys.exit("cannot hold %d descriptors (limit %d)" % (need, soft))

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    port = listener.getsockname()[1]
    held = []
    for _ in range(args.connections):
        c = socket.socket()
        c.connect(("127.0.0.1", port))
        s, _ = listener.accept()
        held += [c, s]
    # The active close leaves the entry on the connecting side.
    made = 0
    for _ in range(args.time_wait):
        c = socket.socket()
        c.connect(("127.0.0.1", port))
        s, _ = listener.accept()
        c.close()
        s.close()
        made += 1
    print("ready %d %d" % (len(held) // 2, made), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        signal.pause()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
