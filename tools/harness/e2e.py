"""What every end-to-end script of the engine program shares: the Python peers on the
import path (tools/hvpeer, tools/pulsetest) and the runner that takes the program's path.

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
import os
import sys
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for _sub in ("hvpeer", "pulsetest"):
    _path = os.path.join(TOOLS, _sub)
    if _path not in sys.path:
        sys.path.insert(0, _path)

_halvox = None


def halvox():
    """The engine program under test (--halvox, absolute)."""
    if _halvox is None:
        raise RuntimeError("no --halvox: run the script through e2e.main()")
    return _halvox


def main():
    """Takes --halvox <path of CitrixHalvox/Halvox>; the other arguments go to unittest."""
    global _halvox
    ap = argparse.ArgumentParser()
    ap.add_argument("--halvox", required=True)
    args, rest = ap.parse_known_args()
    _halvox = os.path.abspath(args.halvox)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
