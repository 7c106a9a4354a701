#!/usr/bin/env python3
"""The Debian package holds the deliverables only, laid out and with the modes the
programs need, and installs on this system.

usage: test_package.py <package.deb> [unittest options]

The built package: exactly the expected entries (the plug-in, the engine, the crash
report writer beside each, the two settings files and the links to them), owned by
root; programs executable, the shared object and the settings not; the settings marked
as configuration files; every runtime dependency present on this system in a version
that satisfies it, and apt finds them all in the archive for a system with nothing
installed; extracted into a scratch root, the links name settings files of the
package and no binary looks for libraries in the build tree or misses one; no
maintainer script or trigger that does nothing (ldconfig for a folder it never reads).
Packages made here with one fault each are refused with the fault named.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

DEB = next((a for a in sys.argv[1:] if a.endswith(".deb")), None)
if DEB:
    sys.argv.remove(DEB)
    DEB = os.path.abspath(DEB)

LIB = "usr/lib/halvox"
CONF = "etc/halvox"
# Path -> (kind, mode or link target). Kind: d folder, f file, l link.
EXPECTED = {
    "etc": ("d", 0o755),
    CONF: ("d", 0o755),
    CONF + "/config.ini": ("f", 0o644),
    CONF + "/CitrixHalvox": ("d", 0o755),
    CONF + "/CitrixHalvox/config.ini": ("f", 0o644),
    "usr": ("d", 0o755),
    "usr/lib": ("d", 0o755),
    LIB: ("d", 0o755),
    LIB + "/libWendrel.so": ("f", 0o644),
    LIB + "/CrashWriter": ("f", 0o755),
    LIB + "/config.ini": ("l", "/etc/halvox/config.ini"),
    LIB + "/CitrixHalvox": ("d", 0o755),
    LIB + "/CitrixHalvox/Halvox": ("f", 0o755),
    LIB + "/CitrixHalvox/CrashWriter": ("f", 0o755),
    LIB + "/CitrixHalvox/config.ini": ("l", "/etc/halvox/CitrixHalvox/config.ini"),
}
CONFFILES = {"/" + CONF + "/config.ini", "/" + CONF + "/CitrixHalvox/config.ini"}
KIND = {"d": "d", "-": "f", "l": "l"}


def listing(deb):
    """Path -> (kind, mode or link target, owner) of the package's data."""
    out = subprocess.run(["dpkg-deb", "--contents", deb], check=True, capture_output=True, text=True).stdout
    entries = {}
    for line in out.splitlines():
        # -rwxr-xr-x root/root 123 2026-01-01 00:00 ./usr/lib/halvox/CrashWriter
        m = re.match(r"(\S)(\S{9}) (\S+) +\d+ \S+ \S+ \./(.*?)(?: -> (.*))?$", line)
        if not m:
            raise ValueError("unreadable line of dpkg-deb --contents: " + line)
        kind, perms, owner, path, target = m.groups()
        path = path.rstrip("/")
        if not path:
            continue
        mode = sum(1 << (8 - i) for i, c in enumerate(perms) if c not in "-")
        entries[path] = (KIND.get(kind, kind), target if kind == "l" else mode, owner)
    return entries


def faults(deb):
    """What is wrong with a package's file list, one text per fault."""
    got = listing(deb)
    out = []
    for path, (kind, value, owner) in sorted(got.items()):
        if path not in EXPECTED:
            out.append("unexpected entry %s" % path)
            continue
        want_kind, want = EXPECTED[path]
        if kind != want_kind:
            out.append("%s is %s, expected %s" % (path, kind, want_kind))
        elif value != want:
            out.append("%s: %s, expected %s" % (path, oct(value) if kind != "l" else value,
                                                oct(want) if kind != "l" else want))
        if owner != "root/root":
            out.append("%s owned by %s" % (path, owner))
    for path in sorted(set(EXPECTED) - set(got)):
        out.append("missing %s" % path)
    return out


MAINTAINER_SCRIPTS = ("preinst", "postinst", "prerm", "postrm")
# Lines of a maintainer script that change nothing for this package: its libraries lie in
# a private folder that ldconfig never reads.
IDLE_LINE = re.compile(r"^(#.*|set -e|if \[ .* \]; then|fi|exit 0|ldconfig)?$")


def idle_scripts(deb):
    """The package's maintainer scripts and triggers that do nothing, one text each."""
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["dpkg-deb", "--control", deb, d], check=True)
        out = []
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            lines = [l.strip() for l in text.splitlines()]
            if name in MAINTAINER_SCRIPTS and all(IDLE_LINE.match(l) for l in lines):
                out.append("%s does nothing: %s" % (name, "; ".join(l for l in lines if l and l[0] != "#")))
            elif name == "triggers" and any(re.match(r"activate(-await|-noawait)?\s+ldconfig\b", l) for l in lines):
                out.append("triggers: ldconfig for libraries it never searches")
        return out


def control_field(deb, name):
    return subprocess.run(["dpkg-deb", "--field", deb, name], check=True, capture_output=True, text=True).stdout.strip()


def unmet(depends):
    """The dependencies of a Depends text that this system's installed packages do not
    satisfy, as dpkg names them; empty when all hold."""
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, "debian"))
        with open(os.path.join(d, "debian", "control"), "w") as f:
            f.write("Source: halvox\n\nPackage: halvox\nArchitecture: any\n")
        r = subprocess.run(["dpkg-checkbuilddeps", "-d", depends], cwd=d, capture_output=True, text=True)
        return "" if r.returncode == 0 else (r.stderr.strip() or "dpkg-checkbuilddeps failed")


def make_deb(folder, tree, control=None):
    """A package of the given tree: path -> (kind, mode or link target); `control`: extra
    control files, name -> text (scripts executable)."""
    root = os.path.join(folder, "root")
    os.makedirs(os.path.join(root, "DEBIAN"))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write("Package: halvox\nVersion: 1.0\nArchitecture: amd64\nMaintainer: t <t@localhost>\nDescription: t\n")
    for name, text in (control or {}).items():
        path = os.path.join(root, "DEBIAN", name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755 if name in MAINTAINER_SCRIPTS else 0o644)
    for path, (kind, value) in sorted(tree.items()):
        full = os.path.join(root, path)
        if kind == "d":
            os.makedirs(full, exist_ok=True)
            os.chmod(full, value)
        elif kind == "l":
            os.symlink(value, full)
        else:
            with open(full, "w") as f:
                f.write("x")
            os.chmod(full, value)
    deb = os.path.join(folder, "t.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", root, deb], check=True, capture_output=True)
    return deb


class BuiltPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not DEB:
            raise unittest.SkipTest("no package given")

    def test_holds_the_deliverables_only_with_their_modes(self):
        self.assertEqual([], faults(DEB))

    def test_settings_are_configuration_files(self):
        out = subprocess.run(["dpkg-deb", "--info", DEB, "conffiles"], check=True, capture_output=True,
                             text=True).stdout
        self.assertEqual(CONFFILES, set(out.split()))

    def test_no_maintainer_script_that_does_nothing(self):
        self.assertEqual([], idle_scripts(DEB))

    def test_dependencies_come_from_the_binaries_and_hold_here(self):
        depends = control_field(DEB, "Depends")
        names = {re.split(r"[ :(]", a.strip())[0] for d in depends.split(",") for a in d.split("|")}
        # What the engine and the plug-in link: the C library, Qt, PulseAudio, the codecs.
        for lib in ("libc6", "libqt5core5a", "libpulse0", "libopus0", "libspeexdsp1", "libdw1", "libunwind8"):
            self.assertIn(lib, names, depends)
        self.assertEqual("", unmet(depends))

    def test_installs_on_a_system_with_nothing_installed(self):
        # apt resolves the package against the Debian archive's package lists as if
        # nothing were installed yet: every dependency must come from the archive.
        import glob
        if not glob.glob("/var/lib/apt/lists/*_Packages*"):
            self.skipTest("no package lists (apt-get update has not run)")
        with tempfile.TemporaryDirectory() as d:
            status = os.path.join(d, "status")
            open(status, "w").close()
            r = subprocess.run(["apt-get", "--simulate", "--no-install-recommends", "-o", "Dir::State::status=" + status,
                                "install", DEB], capture_output=True, text=True)
        self.assertEqual(0, r.returncode, r.stdout[-3000:] + r.stderr)
        self.assertRegex(r.stdout, r"(?m)^Inst halvox ")

    def test_extracted_tree_is_complete(self):
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "--extract", DEB, root], check=True)
            for link in (LIB + "/config.ini", LIB + "/CitrixHalvox/config.ini"):
                target = os.readlink(os.path.join(root, link))
                self.assertTrue(os.path.isfile(os.path.join(root, target.lstrip("/"))), link + " -> " + target)
            for binary in (LIB + "/libWendrel.so", LIB + "/CrashWriter", LIB + "/CitrixHalvox/Halvox"):
                dyn = subprocess.run(["readelf", "--dynamic", os.path.join(root, binary)], check=True,
                                     capture_output=True, text=True).stdout
                self.assertNotRegex(dyn, r"\((RUNPATH|RPATH)\)", binary)
                missing = subprocess.run(["ldd", os.path.join(root, binary)], capture_output=True, text=True).stdout
                self.assertNotIn("not found", missing, binary)


class Checker(unittest.TestCase):
    def test_faults_are_named(self):
        cases = [
            ("a test program", {LIB + "/CitrixHalvox/test_VdiHalvox": ("f", 0o755)},
             "unexpected entry " + LIB + "/CitrixHalvox/test_VdiHalvox"),
            ("engine not executable", {LIB + "/CitrixHalvox/Halvox": ("f", 0o644)},
             LIB + "/CitrixHalvox/Halvox: 0o644, expected 0o755"),
            ("executable settings", {CONF + "/config.ini": ("f", 0o755)},
             CONF + "/config.ini: 0o755, expected 0o644"),
            ("a link to the wrong settings", {LIB + "/config.ini": ("l", "../../../etc/halvox/CitrixHalvox/config.ini")},
             LIB + "/config.ini: ../../../etc/halvox/CitrixHalvox/config.ini, expected /etc/halvox/config.ini"),
            ("settings copied, not linked", {LIB + "/config.ini": ("f", 0o644)},
             LIB + "/config.ini is f, expected l"),
        ]
        with self.subTest("the expected tree passes"), tempfile.TemporaryDirectory() as d:
            self.assertEqual([], faults(make_deb(d, EXPECTED)))
        for name, change, fault in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                self.assertEqual([fault], faults(make_deb(d, dict(EXPECTED, **change))))
        ldconfig = "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n"
        scripts = [  # control files, faults
            ({}, []),
            ({"postinst": ldconfig, "postrm": ldconfig.replace("configure", "remove")},
             ["postinst does nothing: set -e; if [ \"$1\" = \"configure\" ]; then; ldconfig; fi",
              "postrm does nothing: set -e; if [ \"$1\" = \"remove\" ]; then; ldconfig; fi"]),
            ({"triggers": "activate-noawait ldconfig\n"}, ["triggers: ldconfig for libraries it never searches"]),
            ({"postinst": "#!/bin/sh\nset -e\nmkdir -p /var/lib/halvox\n"}, []),
        ]
        for control, want in scripts:
            with self.subTest("control files %s" % sorted(control)), tempfile.TemporaryDirectory() as d:
                self.assertEqual(want, idle_scripts(make_deb(d, EXPECTED, control)))
        with self.subTest("a missing writer"), tempfile.TemporaryDirectory() as d:
            tree = {k: v for k, v in EXPECTED.items() if k != LIB + "/CrashWriter"}
            self.assertEqual(["missing " + LIB + "/CrashWriter"], faults(make_deb(d, tree)))


if __name__ == "__main__":
    unittest.main()
