#!/usr/bin/env python3
"""scripts/check-deps on the built libraries: the real DEPS pass; a library whose DEPS
miss what it calls, and a cycle of DEPS lines, fail and are named.

usage: test_check_deps.py <build-dir>
"""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-deps")
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else "build"


def read_lines():
    with open(os.path.join(BUILD, "kt-components.txt")) as f:
        return [l.rstrip("\n").split("\t") for l in f if l.strip()]


def run_with(lines):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "kt-components.txt"), "w") as f:
            for l in lines:
                f.write("\t".join(l) + "\n")
        r = subprocess.run([SCRIPT, d], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


def edit(lines, name, deps):
    return [[n, lib, deps(d) if n == name else d] for n, lib, d in lines]


class CheckDeps(unittest.TestCase):
    def test_built_tree_links_only_downward(self):
        rc, out = run_with(read_lines())
        self.assertEqual(0, rc, out)

    def test_faults_are_named(self):
        cases = [
            # ESS without the layer below it: its calls go to a library not below it.
            ("ESS", lambda d: "Qt5::Core", r"ESS \(\S+\.o\) needs Platform::\S+.* from PlatformBase"),
            # The log library must not lean on the network one again.
            ("KtLogV2", lambda d: d + ";KtNet", r"DEPS form a cycle: .*KtLogV2.*KtNet"),
            # Utils' core must stay below the threads that Platform starts.
            ("UtilsCore", lambda d: d + ";Utils", r"DEPS form a cycle: .*UtilsCore"),
        ]
        lines = read_lines()
        for name, deps, expected in cases:
            with self.subTest(name):
                rc, out = run_with(edit(lines, name, deps))
                self.assertEqual(1, rc, out)
                self.assertRegex(out, expected)


if __name__ == "__main__":
    unittest.main()
