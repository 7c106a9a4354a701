#!/usr/bin/env python3
"""Crashes a program that starts like a deliverable through the entry "CrasherEntry" and
through DoCrashJSON, and checks exit code, the ".crash" report in the versioned crash
folder and the log. Usage: crasher_test.py <CrasherProg> <CrashWriter>"""
import os, re, resource, shutil, subprocess, sys, tempfile

PROG, WRITER = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
MESSAGE = "Русский Winter is coming..."
TYPES = ["Assert", "AV", "std", "ESS", "UDT", "InsideQt", "StackOverflow", "LogAlive", "OutOfMem",
         "DoubleOutOfMem"]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


class Deliverable:
    """A copy of the program with the report writer beside it, "config.ini", the debug
    marker (plain-text logs) and private data and temporary folders."""

    def __init__(self, root, config=""):
        self.root = root
        self.bin = os.path.join(root, "bin")
        os.makedirs(self.bin)
        for f in (PROG, WRITER):
            shutil.copy(f, self.bin)
        open(os.path.join(self.bin, "debug.mode"), "w").close()
        with open(os.path.join(self.bin, "config.ini"), "w", encoding="utf-8") as f:
            f.write('LogNodes = " "\n' + config)
        self.tmp = os.path.join(root, "tmp")
        os.makedirs(self.tmp)

    def run(self, args, address_space=None, timeout=60):
        env = dict(os.environ, TMPDIR=self.tmp, XDG_DATA_HOME=os.path.join(self.root, "data"))
        limit = None
        if address_space:
            limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        p = subprocess.run([os.path.join(self.bin, "CrasherProg")] + args, capture_output=True, timeout=timeout,
                           env=env, preexec_fn=limit)
        out = p.stdout.decode("utf-8", "replace")
        m = re.search(r"^logFile=(.*)$", out, re.M)
        log = open(m.group(1), encoding="utf-8", errors="replace").read() if m and os.path.exists(m.group(1)) else ""
        reports = []
        for d, _, files in os.walk(self.root):
            reports += [os.path.join(d, f) for f in files if f.endswith(".crash")]
        return p.returncode, out, p.stderr.decode("utf-8", "replace"), log, reports


def sections(path):
    raw = open(path, "rb").read()
    check(raw.startswith(b"\xef\xbb\xbf"), f"{path}: byte-order mark")
    lines = raw[3:].decode("utf-8").split("\r\n")
    out, name = {}, None
    for line in lines:
        m = re.fullmatch(r"\[cr-section-([^\]]+)\]", line)
        if m:
            name = m.group(1)
            out[name] = []
        elif name:
            out[name].append(line)
    return {k: "\n".join(v).rstrip("\n") for k, v in out.items()}


HALT = "Halt on unexpected exception at location "
SIGNAL = "Unhandled system exception"
# (type, thread, brief start, text must hold, thread text start); the exit code is 3 in
# every cell but "StackOverflow" on "+r" (a plain thread has no alternate signal stack:
# the kernel kills the process, there is no report).
CELLS = [
    ("Assert", "", MESSAGE, MESSAGE, "main"),
    ("AV", "", SIGNAL, "Signal SIGSEGV (11)", "main"),
    ("std", "", HALT + "Utils::AppEntry::Run", MESSAGE, "main"),
    ("ESS", "", HALT + "Utils::AppEntry::Run", MESSAGE, "main"),
    ("UDT", "", HALT + "Utils::AppEntry::Run", "Exception type", "main"),
    ("InsideQt", "", SIGNAL, "Signal SIGSEGV (11)", "main"),
    ("StackOverflow", "", SIGNAL, "Signal SIGSEGV (11)", "main"),
    ("LogAlive", "", "Log node(", "is dead", "main"),
    ("AV", "+u", SIGNAL, "Signal SIGSEGV (11)", "CrashInRawThread/main"),
    ("std", "+u", HALT + "Platform::Thread", MESSAGE, "CrashInRawThread/main"),
    ("StackOverflow", "+u", SIGNAL, "Signal SIGSEGV (11)", "CrashInRawThread/main"),
    ("AV", "+p", SIGNAL, "Signal SIGSEGV (11)", "CrashInRawThread/main"),
    ("std", "+p", HALT + "Crasher", MESSAGE, "CrashInRawThread/main"),
    ("StackOverflow", "+p", SIGNAL, "Signal SIGSEGV (11)", "CrashInRawThread/main"),
    ("AV", "+r", SIGNAL, "Signal SIGSEGV (11)", ""),
    ("std", "+r", SIGNAL, "Uncaught C++ exception; Exception type 'Utils::ExceptionMsg' info '" + MESSAGE, ""),
    ("StackOverflow", "+r", None, None, None),
    ("AV", "iCore", SIGNAL, "Signal SIGSEGV (11)", "iCoreCrasherThread/"),
    ("std", "iCore", HALT + "MsgThread::run", MESSAGE, "iCoreCrasherThread/"),
    ("StackOverflow", "iCore", SIGNAL, "Signal SIGSEGV (11)", "iCoreCrasherThread/"),
]


def check_cell(name, code, out, err, log, reports, brief, text, thread):
    check("OS crash mode before crash N/A" in log, f"{name}: the crash mode record in the log")
    if brief is None:
        check(code == -11 and not reports, f"{name}: killed by SIGSEGV without a report (code {code})")
        return
    check(code == 3, f"{name}: exit code {code} (stderr {err[-300:]!r})")
    check(len(reports) == 1, f"{name}: one report: {reports}")
    if not reports:
        return
    check(re.search(r"/CrashReports/[^/]+/crash-\d{6}-\d{6}\.crash$", reports[0]) is not None,
          f"{name}: in the versioned crash folder: {reports[0]}")
    s = sections(reports[0])
    check(s.get("text-brief", "").startswith(brief), f"{name}: brief {s.get('text-brief')!r}")
    check(text in s.get("text", ""), f"{name}: {text!r} in text {s.get('text', '')[:300]!r}")
    check(s.get("thread", "").startswith(thread), f"{name}: thread {s.get('thread')!r}")
    check("attach-dump" in s, f"{name}: dump listed")


for typ, thread, brief, text, thread_text in CELLS:
    name = f"{typ} on {thread or 'the current thread'}"
    print("case:", name)
    with tempfile.TemporaryDirectory() as root:
        d = Deliverable(root)
        code, out, err, log, reports = d.run(["/entry", "CrasherEntry", typ] + ([thread] if thread else []))
        check_cell(name, code, out, err, log, reports, brief, text, thread_text)

# Out of memory needs an address-space limit: without it the kernel's out-of-memory
# killer would end the process before any allocation fails.
for typ in ("OutOfMem", "DoubleOutOfMem"):
    print("case:", typ, "under an address-space limit")
    with tempfile.TemporaryDirectory() as root:
        d = Deliverable(root)
        code, out, err, log, reports = d.run(["/entry", "CrasherEntry", typ], address_space=1 << 30)
        check_cell(typ, code, out, err, log, reports, HALT + "Utils::AppEntry::Run", "std::bad_alloc", "main")

print("case: help and bad arguments")
with tempfile.TemporaryDirectory() as root:
    d = Deliverable(root)
    for args in ([], ["AV", "iCore", "extra"]):
        code, out, err, log, reports = d.run(["/entry", "CrasherEntry"] + args)
        check(code == 255, f"help {args}: code {code}")
        want = ("Extra args: crash_type [thread_name]\n\nthreads:\n  ''   -- for current thread\n"
                "  '+u' -- for start new unprotected thread\n  '+p' -- for start new protected   thread\n"
                "  '+r' -- for start new raw thread (QThread)\n  'iCore'\n\ncrash types:\n" +
                "".join(f"  {t}\n" for t in TYPES) + "\n")
        check(out.endswith(want), f"help {args}: output {out!r}")
        check(not reports, f"help {args}: no report")
    code, out, err, log, reports = d.run(["/entry", "CrasherEntry", "assert"])
    check(code == 3 and "Enum (CrashReporterTestUtils::CrashType) does not have value of assert" in err,
          f"unknown type: code {code}, stderr {err[-300:]!r}")
    check("OS crash mode before crash" not in log, "unknown type: no crash attempted")

print("case: DoCrashJSON arms a crash of the engine's thread")
for thread, typ, brief, thread_text in (("", "Assert", MESSAGE, "Halvox/"), ("+u", "AV", SIGNAL, "CrashInRawThread/")):
    with tempfile.TemporaryDirectory() as root:
        d = Deliverable(root, 'DoCrashJSON = {"time_ms": 400, "thread_name": "%s", "crash_type": "%s"}\n'
                        % (thread, typ))
        code, out, err, log, reports = d.run(["json"])
        name = f"DoCrashJSON {typ} on {thread or 'the engine thread'}"
        check("armed=1" in out, f"{name}: armed ({out!r})")
        check_cell(name, code, out, err, log, reports, brief, MESSAGE if typ == "Assert" else "SIGSEGV", thread_text)
        warn = re.search(r"^(\d\d):(\d\d):(\d\d)\.(\d{3}) .*\[Warning\] \|DoCrashJSON setup\. Going to crash in time$",
                         log, re.M)
        crash = re.search(r"^(\d\d):(\d\d):(\d\d)\.(\d{3}) .*OS crash mode before crash", log, re.M)
        check(warn and crash and warn.start() < crash.start(), f"{name}: the Warning first: {log[-800:]!r}")
        if warn and crash:
            ms = lambda m: ((int(m.group(1)) * 60 + int(m.group(2))) * 60 + int(m.group(3))) * 1000 + int(m.group(4))
            check(ms(crash) - ms(warn) >= 399, f"{name}: crashed after its delay ({ms(crash) - ms(warn)} ms)")

print("case: DoCrashJSON requests that arm nothing")
BAD = [
    ("no time", '{"thread_name": "", "crash_type": "Assert"}'),
    ("no type", '{"time_ms": 100, "thread_name": ""}'),
    ("unknown type", '{"time_ms": 100, "crash_type": "assert"}'),
    ("zero delay", '{"time_ms": 0, "crash_type": "Assert"}'),
    ("negative delay", '{"time_ms": -5, "crash_type": "Assert"}'),
    ("beyond the timer's limit", '{"time_ms": 1296000001, "crash_type": "Assert"}'),
    ("not JSON", 'crash soon please'),
    ("delay as text", '{"time_ms": "100", "crash_type": "Assert"}'),
]
for what, value in BAD:
    with tempfile.TemporaryDirectory() as root:
        d = Deliverable(root, "DoCrashJSON = " + value + "\n")
        code, out, err, log, reports = d.run(["json"])
        check(code == 0 and "armed=0" in out and not reports,
              f"DoCrashJSON {what}: code {code}, out {out!r}, err {err[-300:]!r}")
        check("Going to crash" not in log, f"DoCrashJSON {what}: nothing announced")
        if what == "beyond the timer's limit":
            check("[Warning] |DoCrashJSON: time_ms 1296000001 is above the timer's limit" in log,
                  f"DoCrashJSON {what}: a Warning says why: {log[-500:]!r}")

print("case: MapCryptoStorage self-test in a private temporary folder")
with tempfile.TemporaryDirectory() as root:
    d = Deliverable(root)
    code, out, err, log, reports = d.run(["/entry", "MapCryptoStorage"])
    check(code == 0 and os.path.exists(os.path.join(d.tmp, "InstStorage.txt")),
          f"MapCryptoStorage: code {code}, err {err[-300:]!r}")

if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("all crasher cases passed")
