#!/usr/bin/env python3
"""The engine program in real processes: a copy of it in a private folder (its own
"config.ini" and "debug.mode", TMPDIR and XDG_DATA_HOME), the Python control peer as
the server, and a real parent process that the test starts and kills.

    test_halvox.py --halvox <path of CitrixHalvox/Halvox>
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools"))
from harness import e2e  # noqa: E402
from harness.engine import in_order  # noqa: E402
import hvpeer  # noqa: E402  (on the path through harness.e2e)

PATIENCE = 30.0  # seconds; only a hang reaches it

USAGE = "entry arg: vdiMode ppid [host:port]"
WRONG_MODE = "wrong arg: vdiMode"
CLIENT_INFO_KEYS = ["version", "appVer", "osType", "os", "cpuArch", "processor", "memory", "build"]


class Deliverable:
    """A copy of the program in a private folder with its own data folders."""

    def __init__(self, config="", debug=True):
        self.tmp = tempfile.TemporaryDirectory(prefix="halvox-e2e-")
        self.root = self.tmp.name
        self.bin = os.path.join(self.root, "CitrixHalvox")
        os.makedirs(self.bin)
        for sub in ("tmp", "data"):
            os.makedirs(os.path.join(self.root, sub))
        self.exe = os.path.join(self.bin, "Halvox")
        shutil.copy2(e2e.halvox(), self.exe)
        writer = os.path.join(os.path.dirname(e2e.halvox()), "CrashWriter")
        if os.path.exists(writer):
            shutil.copy2(writer, os.path.join(self.bin, "CrashWriter"))
        with open(os.path.join(self.bin, "config.ini"), "w") as f:
            f.write(config)
        if debug:
            open(os.path.join(self.bin, "debug.mode"), "w").close()
        # The connected engine opens its devices: the null backend, never the machine's.
        self.env = dict(os.environ, TMPDIR=os.path.join(self.root, "tmp"),
                        XDG_DATA_HOME=os.path.join(self.root, "data"), HALVOX_AUDIO_BACKEND="null")
        self.env.pop("PULSE_SERVER", None)
        self.proc = None

    def start(self, args):
        self.proc = subprocess.Popen([self.exe] + list(args), cwd=self.root, env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return self.proc

    def finish(self, timeout=PATIENCE):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def run(self, args):
        self.start(args)
        return self.finish()

    def log_files(self):
        return sorted(glob.glob(os.path.join(self.root, "**", "Logs", "*.log"), recursive=True))

    def log_text(self):
        files = self.log_files()
        if len(files) != 1:
            raise AssertionError("one log file expected, found %r" % files)
        with open(files[0], encoding="utf-8", errors="replace") as f:
            return f.read()

    def ringtons(self):
        found = glob.glob(os.path.join(self.root, "**", "download", "ringtons"), recursive=True)
        if len(found) != 1:
            raise AssertionError("one speaker-test folder expected, found %r" % found)
        return found[0]

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        self.tmp.cleanup()


class Parent:
    """A real parent process to watch."""

    def __init__(self):
        self.proc = subprocess.Popen(["sleep", "600"])
        self.pid = self.proc.pid

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def thread_names(pid):
    """Kernel names of the threads other than the main one. A thread's kernel name is its
    name followed by "/" and its creator's, cut to 15 bytes."""
    names = []
    for comm in glob.glob("/proc/%d/task/*/comm" % pid):
        if comm == "/proc/%d/task/%d/comm" % (pid, pid):
            continue
        try:
            with open(comm) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


class Session:
    """A program connected to the peer, with its parent."""

    def __init__(self, testcase, config="", debug=True):
        self.app = Deliverable(config, debug)
        self.parent = Parent()
        self.peer = hvpeer.Peer()
        testcase.addCleanup(self.close)
        self.app.start(["Citrix", str(self.parent.pid), "127.0.0.1:%d" % self.peer.port])
        self.peer.accept(timeout=PATIENCE)

    def close(self):
        self.peer.close()
        self.parent.kill()
        self.app.close()


class ArgumentTable(unittest.TestCase):
    def test_rejected_command_lines(self):
        parent = Parent()
        self.addCleanup(parent.kill)
        ppid = str(parent.pid)
        cases = [
            ([], USAGE),
            (["Citrix", ppid], USAGE),
            (["Citrix", ppid, "127.0.0.1:1", "extra"], USAGE),
            (["citrix", ppid, "127.0.0.1:1"], WRONG_MODE),
            (["Quenby", ppid, "127.0.0.1:1"], WRONG_MODE),
            (["NonActive", ppid, "127.0.0.1:1"], WRONG_MODE),
            (["Citrix", "12x", "127.0.0.1:1"], USAGE),
            (["Citrix", "", "127.0.0.1:1"], USAGE),
            (["Citrix", "99999999999999999999", "127.0.0.1:1"], USAGE),
            (["Citrix", ppid, "127.0.0.1:http"], USAGE),
            (["Citrix", ppid, "127.0.0.1:"], USAGE),
            (["Citrix", ppid, "127.0.0.1:65536"], USAGE),
            (["Citrix", ppid, "127.0.0.1:-1"], USAGE),
            (["Citrix", ppid, ":4000"], USAGE),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                app = Deliverable("HV_DelayExit = 0\n")
                try:
                    code, out, err = app.run(args)
                    self.assertEqual(255, code, err)
                    self.assertEqual([expected], out.splitlines())
                    self.assertEqual([], app.log_files())
                    self.assertNotIn("Start waiting", out)
                finally:
                    app.close()

    def test_entry_switch_needs_debug_mode(self):
        app = Deliverable(debug=False)
        self.addCleanup(app.close)
        code, out, _ = app.run(["/entry", "entry_help"])
        self.assertEqual(255, code)
        self.assertEqual([USAGE], out.splitlines())

    def test_entry_help_lists_the_entries(self):
        app = Deliverable()
        self.addCleanup(app.close)
        code, out, _ = app.run(["/entry", "entry_help"])
        self.assertEqual(0, code)
        lines = out.splitlines()
        self.assertIn("Use: application.exe /entry <item name> [item params]", lines)
        listed = {l.strip() for l in lines[lines.index("Registered items:") + 1:] if l.strip()}
        expected = {"app", "Halvox", "entry_help", "WinHeapTest", "SmBiosInfo", "WinExceptionsTest",
                    "CrasherEntry", "MapCryptoStorage", "KtLogBenchV2", "KtLogBenchLoopV2", "LogDecr",
                    "LogDecrPath", "SharedMemTranspTest", "PcapToWave", "ReadDtmfFromFile"}
        self.assertTrue(expected <= listed, sorted(expected - listed))


    def test_offline_entries_print_their_usage(self):
        # Both live in static libraries: reaching their usage line shows they were linked in.
        cases = [("ReadDtmfFromFile", "Wrong cmd. Expected: ReadDtmfFromFile filename"),
                 ("PcapToWave", "Usage: Softphone.exe /entry PcapToWave <file_name>")]
        for name, usage in cases:
            with self.subTest(name=name):
                app = Deliverable()
                try:
                    code, out, err = app.run(["/entry", name])
                    self.assertEqual(255, code, err)
                    self.assertIn(usage, out.splitlines())
                finally:
                    app.close()

class NormalRun(unittest.TestCase):
    def client_info(self, session):
        item = session.peer.receive(timeout=PATIENCE)
        self.assertIsInstance(item, hvpeer.Packet)
        self.assertEqual("ClientInfo", item.name)
        return item.fields

    def test_client_info_first_and_threads(self):
        s = Session(self, "HV_DelayExit = 0\n")
        info = self.client_info(s)
        names = thread_names(s.app.proc.pid)
        self.assertTrue(any(n.startswith("Halvox/HostHalv") for n in names), names)
        self.assertTrue(any(n.startswith("HostHalvox/") for n in names), names)
        text = info["m_jsonInfo"]
        lines = text.splitlines()
        self.assertEqual("{", lines[0])
        self.assertTrue(lines[1].lstrip().startswith('"version"'), lines[1])
        doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
        self.assertEqual(CLIENT_INFO_KEYS, [k for k, _ in doc])
        values = dict(doc)
        self.assertEqual(8, values["version"])
        self.assertEqual(2, values["osType"])
        machine = os.uname().machine
        if machine in ("x86_64", "aarch64"):
            self.assertEqual({"x86_64": "AMD64", "aarch64": "ARM64"}[machine], values["cpuArch"])
        self.assertTrue(values["os"].startswith("Name: "), values["os"])
        self.assertIn("\nNameFull: ", values["os"])
        self.assertTrue(values["processor"])
        self.assertFalse(info["m_ringtonExists"])

        # The speaker-test sound makes the flag true at the next start.
        s.peer.close()
        code, out, err = s.app.finish()
        self.assertEqual(0, code, err)
        ringtons = s.app.ringtons()
        for name, as_folder, expected in (("TestSpk.mp3", True, False), ("TestSpk.mp3", False, True)):
            target = os.path.join(ringtons, name)
            if as_folder:
                os.makedirs(target)
            else:
                shutil.rmtree(target, ignore_errors=True)
                with open(target, "wb") as f:
                    f.write(b"ID3")
            peer = hvpeer.Peer()
            try:
                s.app.start(["Citrix", str(s.parent.pid), "127.0.0.1:%d" % peer.port])
                peer.accept(timeout=PATIENCE)
                item = peer.receive(timeout=PATIENCE)
                self.assertEqual("ClientInfo", item.name)
                self.assertEqual(expected, item.fields["m_ringtonExists"], "as folder" if as_folder else "as file")
            finally:
                peer.close()
            self.assertEqual(0, s.app.finish()[0])


def crash_reports(root):
    return sorted(glob.glob(os.path.join(root, "**", "CrashReports", "**", "*.crash"), recursive=True))


class CrashTest(unittest.TestCase):
    def test_do_crash_json_assert_after_a_delay(self):
        config = ('HV_DelayExit = 600000\n'
                  'DoCrashJSON = {"time_ms": 300, "thread_name": "", "crash_type": "Assert"}\n')
        s = Session(self, config)
        self.assertEqual("ClientInfo", s.peer.receive(timeout=PATIENCE).name)
        code, out, err = s.app.finish()
        self.assertEqual(3, code, err[-2000:])
        log = s.app.log_text()
        self.assertTrue(in_order(log, ["DoCrashJSON setup. Going to crash in time", "Winter is coming"]), log[-3000:])
        reports = crash_reports(s.app.root)
        self.assertEqual(1, len(reports), reports)
        with open(reports[0], encoding="utf-8", errors="replace") as f:
            self.assertIn("Winter is coming", f.read())

    def test_bad_request_arms_nothing(self):
        s = Session(self, 'HV_DelayExit = 0\nDoCrashJSON = {"time_ms": 0, "crash_type": "Assert"}\n')
        self.assertEqual("ClientInfo", s.peer.receive(timeout=PATIENCE).name)
        s.peer.close()
        code, out, err = s.app.finish()
        self.assertEqual(0, code, err)
        self.assertNotIn("Going to crash", s.app.log_text())
        self.assertEqual([], crash_reports(s.app.root))


class Requests(unittest.TestCase):
    def test_engine_stays_after_a_request(self):
        s = Session(self, "HV_DelayExit = 0\n")
        self.assertEqual("ClientInfo", s.peer.receive(timeout=PATIENCE).name)
        s.peer.send("SpkMp3Binary", {"m_data": b"ID3"})
        # The engine is still there after them: a parent's end is what stops it now.
        deadline = time.monotonic() + PATIENCE
        while "OnSpkMp3 Size:3" not in s.app.log_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        s.parent.kill()
        code, out, err = s.app.finish()
        self.assertEqual(0, code, err)
        self.assertTrue(in_order(s.app.log_text(), ["OnSpkMp3 Size:3", "Break by 'Parent' event"]))


class ExitRules(unittest.TestCase):
    EXIT_LINES = ["RequestExit selfDestroy=false", "Delayed exit", "Exit!"]

    def peer_closes(self, config):
        s = Session(self, config)
        self.assertEqual("ClientInfo", s.peer.receive(timeout=PATIENCE).name)
        closed = time.monotonic()
        s.peer.close()
        code, out, err = s.app.finish()
        elapsed = time.monotonic() - closed
        self.assertEqual(0, code, err)
        log = s.app.log_text()
        self.assertTrue(in_order(log, self.EXIT_LINES), log[-3000:])
        self.assertIn("Break by 'RequestExit' event", out.splitlines())
        return elapsed, log

    def test_delay_absent_and_not_a_number_wait_5000_ms(self):
        for config in ("", "HV_DelayExit = soon\n"):
            with self.subTest(config=config):
                elapsed, log = self.peer_closes(config)
                self.assertIn("Exit in 5000 ms", log)
                self.assertGreaterEqual(elapsed, 5.0)
                if config:
                    self.assertIn("HV_DelayExit 'soon' is not an integer", log)

    def test_small_delay_waits_that_long(self):
        elapsed, log = self.peer_closes("HV_DelayExit = 300\n")
        self.assertIn("Exit in 300 ms", log)
        self.assertGreaterEqual(elapsed, 0.3)

    def test_zero_and_negative_delay_exit_at_once(self):
        for value in ("0", "-40"):
            with self.subTest(value=value):
                _, log = self.peer_closes("HV_DelayExit = %s\n" % value)
                # No timer: the exit is queued at once (how soon it runs is the machine's).
                self.assertIn("Exit in 0 ms", log)
                self.assertNotIn("not an integer", log)

    def test_parent_death_exits_without_the_delay(self):
        s = Session(self, "HV_DelayExit = 600000\n")
        self.assertEqual("ClientInfo", s.peer.receive(timeout=PATIENCE).name)
        s.parent.kill()
        code, out, err = s.app.finish()
        self.assertEqual(0, code, err)
        self.assertIn("Start waiting iCoreWaitLoop, breakThread 'true' callback 'empty', Items: Parent",
                      out.splitlines())
        self.assertIn("Break by 'Parent' event", out.splitlines())
        log = s.app.log_text()
        self.assertNotIn("Delayed exit", log)
        self.assertTrue(in_order(log, ["Break by 'Parent' event", "Exit!"]))

    def test_without_address_the_transport_is_null(self):
        parent = Parent()
        self.addCleanup(parent.kill)
        # The debug entry "Halvox" runs the same engine as "app".
        for prefix in ([], ["/entry", "Halvox"]):
            with self.subTest(prefix=prefix):
                app = Deliverable("HV_DelayExit = 200\n")
                self.addCleanup(app.close)
                code, out, err = app.run(prefix + ["Citrix", str(parent.pid), "nowhere"])
                self.assertEqual(0, code, err)
                self.assertIn("FatalError Transport is null", out.splitlines())
                self.assertTrue(in_order(out, ["FatalError Transport is null", "Break by 'RequestExit' event"]), out)
                self.assertTrue(in_order(app.log_text(), self.EXIT_LINES))

    def test_parent_that_cannot_be_watched(self):
        # An id that names no process: the link alone decides.
        gone = subprocess.Popen(["true"])
        gone.wait()
        app = Deliverable("HV_DelayExit = 0\n")
        self.addCleanup(app.close)
        peer = hvpeer.Peer()
        self.addCleanup(peer.close)
        app.start(["Citrix", str(gone.pid), "127.0.0.1:%d" % peer.port])
        peer.accept(timeout=PATIENCE)
        self.assertEqual("ClientInfo", peer.receive(timeout=PATIENCE).name)
        peer.close()
        code, out, err = app.finish()
        self.assertEqual(0, code, err)
        self.assertNotIn("Start waiting", out)


if __name__ == "__main__":
    e2e.main()
