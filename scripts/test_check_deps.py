#!/usr/bin/env python3
"""scripts/check-deps on the built libraries: the real DEPS pass; a library whose DEPS
miss what it calls, a cycle of DEPS lines and an arrow the layers forbid (in DEPS or an
include) fail and are named.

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


def run_with(lines, src=None):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "kt-components.txt"), "w") as f:
            for l in lines:
                f.write("\t".join(l) + "\n")
        r = subprocess.run([SCRIPT, d] + ([src] if src else []), capture_output=True, text=True)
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

    def test_forbidden_arrows_fail_with_their_reason(self):
        cases = [
            ("PjShared", "HalvoxControl", "needs no control protocol"),
            ("KtDsp", "PjMediaCore", "needs no media core"),
            ("PjMediaCore", "PlatformMedia", "below the desktop's device layer"),
            ("PjOpus", "AppUtils", "reads no application configuration"),
            ("PluginBridge", "LustraAppSetup", "reads no process-wide setup"),
        ]
        lines = read_lines()
        for name, target, reason in cases:
            with self.subTest(name):
                rc, out = run_with(edit(lines, name, lambda d: d + ";" + target))
                self.assertEqual(1, rc, out)
                self.assertRegex(out, rf"{name} must not depend on {target} \(DEPS reach it\): .*{reason}")

    def test_a_forbidden_include_fails_without_a_deps_line(self):
        # A header-only use links nothing: the include itself is the arrow.
        with tempfile.TemporaryDirectory() as src:
            os.makedirs(os.path.join(src, "src", "KtDsp", "tests"))
            with open(os.path.join(src, "src", "KtDsp", "Tones.cpp"), "w") as f:
                f.write('#include "KtDsp/Tones.h"\n#include "PjMediaCore/G711.h"\n')
            # Tests link what they like.
            with open(os.path.join(src, "src", "KtDsp", "tests", "ToneTest.cpp"), "w") as f:
                f.write('#include "PjMediaCore/pjmedia.h"\n')
            rc, out = run_with(read_lines(), src)
        self.assertEqual(1, rc, out)
        self.assertRegex(out, r"KtDsp must not include PjMediaCore's headers \(src/KtDsp/Tones.cpp:2\)")
        self.assertNotIn("ToneTest", out)


if __name__ == "__main__":
    unittest.main()
