"""What every end-to-end script of the engine program shares: the Python peers on the
import path (tools/hvpeer, tools/pulsetest), the runner that takes the program's path and
a network namespace of the script's own (where the machine allows one), so that no other
program's RTP reaches the script's engines and the engine's port range is the script's.

    sys.path.insert(0, <tools folder>)
    from harness import e2e
    import hvpeer
    ...
    engine.Engine(e2e.halvox(), ...)
    ...
    if __name__ == "__main__":
        e2e.main()
"""
import argparse
import fcntl
import os
import socket
import struct
import subprocess
import sys
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for _sub in ("hvpeer", "pulsetest"):
    _path = os.path.join(TOOLS, _sub)
    if _path not in sys.path:
        sys.path.insert(0, _path)

_halvox = None
# The exit code CTest takes for a skipped test (SKIP_RETURN_CODE).
SKIPPED = 77
_PRIVATE_NET = "KT_PRIVATE_NETWORK"
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1


def halvox():
    """The engine program under test (--halvox, absolute)."""
    if _halvox is None:
        raise RuntimeError("no --halvox: run the script through e2e.main()")
    return _halvox


def main():
    """Takes --halvox <path of CitrixHalvox/Halvox>; the other arguments go to unittest.
    The script runs in a network namespace of its own where the machine allows one: a
    remote party of another script (or of another copy of the suite) that sends on for a
    moment after its engine ended must not reach this script's engine on the freed port,
    whose symmetric RTP would answer the stranger instead of its own party."""
    global _halvox
    private_network()  # where it returns False, the machine's loopback is shared
    ap = argparse.ArgumentParser()
    ap.add_argument("--halvox", required=True)
    args, rest = ap.parse_known_args()
    _halvox = os.path.abspath(args.halvox)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


def private_network():
    """Runs this script again (same arguments) in a network namespace of its own, where
    only its loopback exists: ports that the engine takes there are neither taken nor
    disturbed by other programs of the machine. Returns True inside it; False when the
    machine allows no such namespace (for want of privileges)."""
    if os.environ.get(_PRIVATE_NET) == "1":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            ifr = fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH22x", b"lo", 0))
            flags = struct.unpack("16sH22x", ifr)[1]
            fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))
        return True
    # A user namespace too where root alone may make a network namespace.
    for flags in (["--net"], ["--net", "--map-root-user"]):
        try:
            probe = subprocess.run(["unshare"] + flags + ["true"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        except OSError:  # no unshare at all
            return False
        if probe.returncode == 0:
            sys.stdout.flush()
            os.execvpe("unshare", ["unshare"] + flags + [sys.executable] + sys.argv, dict(os.environ, **{_PRIVATE_NET: "1"}))
    return False
