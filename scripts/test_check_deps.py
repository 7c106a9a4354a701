#!/usr/bin/env python3
"""scripts/check-deps on the built libraries: the real DEPS pass; a library whose DEPS
miss what it calls, a cycle of DEPS lines and an arrow the layers forbid (in DEPS or an
include) fail and are named. The runs share one nm listing of the unchanged libraries
(--nm-cache); a listing the libraries no longer match is not trusted.

usage: test_check_deps.py <build-dir>
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-deps")
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else "build"
# The first run lists the libraries' symbols, the others read that listing.
CACHE_DIR = tempfile.TemporaryDirectory()
CACHE = os.path.join(CACHE_DIR.name, "nm.txt")


def read_lines():
    with open(os.path.join(BUILD, "kt-components.txt")) as f:
        return [l.rstrip("\n").split("\t") for l in f if l.strip()]


def run_with(lines, src=None, cache=CACHE):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "kt-components.txt"), "w") as f:
            for l in lines:
                f.write("\t".join(l) + "\n")
        # On this interpreter, not on whichever "python3" the PATH finds first.
        r = subprocess.run([sys.executable, SCRIPT] + (["--nm-cache", cache] if cache else []) + [d] + ([src] if src else []),
                           capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


def edit(lines, name, deps):
    return [[n, lib, deps(d) if n == name else d] for n, lib, d in lines]


class CheckDeps(unittest.TestCase):
    def test_built_tree_links_only_downward(self):
        rc, out = run_with(read_lines())
        self.assertEqual(0, rc, out)

    def test_a_stale_listing_is_not_trusted(self):
        # A listing made before the libraries changed, where the log library needed the
        # network one's symbol: the check lists the libraries again and passes. Only these
        # two, so that listing them again is cheap.
        lines = [l for l in read_lines() if l[0] in ("KtLogV2", "KtNet")]
        libs = {n: lib for n, lib, _ in lines}
        stale = {lib: [[], []] for lib in libs.values()}
        stale[libs["KtLogV2"]] = [[], [["a.o", "kt_net_only"]]]
        stale[libs["KtNet"]] = [["kt_net_only"], []]
        with tempfile.TemporaryDirectory() as d:
            cache = os.path.join(d, "nm.json")
            for changed in (0, 1):
                with self.subTest("changed" if changed else "as listed"):
                    key = [[p, os.stat(p).st_size + changed, os.stat(p).st_mtime_ns] for p in sorted(stale)]
                    with open(cache, "w") as f:
                        json.dump({"libraries": key, "symbols": stale}, f)
                    rc, out = run_with(lines, cache=cache)
                    if changed:
                        self.assertEqual(0, rc, out)
                    else:  # the listing is what the check judges
                        self.assertEqual(1, rc, out)
                        self.assertIn("KtLogV2 (a.o) needs kt_net_only from KtNet, which is not below it", out)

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
