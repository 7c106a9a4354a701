#!/usr/bin/env python3
"""Crashes CrashProg in each way and checks exit code, standard error, the ".crash"
report and the dump beside it. Usage: crash_test.py <CrashProg>"""
import os, re, shutil, stat, struct, subprocess, sys, tempfile, time

PROG = os.path.abspath(sys.argv[1])
MESSAGE = "Русский Winter is coming..."
SECTIONS = ["date-time", "build-info", "version", "os-version", "thread",
            "text-brief", "text", "user"]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def child_env(tmp):
    env = dict(os.environ)
    env["TMPDIR"] = tmp
    env["XDG_RUNTIME_DIR"] = os.path.join(tmp, "run")  # the user's private folder
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    env["XDG_CONFIG_HOME"] = os.path.join(tmp, "config")
    # Sanitizer builds: leave the fault signals to the crash hook.
    env["ASAN_OPTIONS"] = "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0"
    return env


def run(prog, args, tmp, timeout=60):
    p = subprocess.run([prog] + args, capture_output=True, timeout=timeout, env=child_env(tmp))
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def start_up_log(tmp):
    """The log records of a program without log configuration: the start-up log files,
    which a process that did not end normally leaves in the private folder (and the debug
    log file, which the log takes over once it exists)."""
    text = ""
    for folder in (os.path.join(tmp, "run"), tmp):
        for f in sorted(os.listdir(folder)):
            if f.endswith(".log") or f.startswith("debug_log_"):
                text += open(os.path.join(folder, f), encoding="utf-8", errors="replace").read()
    return text


def parse_report(path):
    raw = open(path, "rb").read()
    check(raw.startswith(b"\xef\xbb\xbf"), f"{path}: byte-order mark")
    body = raw[3:]
    check(b"\n" not in body.replace(b"\r\n", b""), f"{path}: every line ends with CR LF")
    lines = body.decode("utf-8").split("\r\n")
    check(lines[-1] == "", f"{path}: ends with a line end")
    lines = lines[:-1]
    heads = [i for i, l in enumerate(lines) if re.fullmatch(r"\[cr-section-[^\]]+\]", l)]
    check(heads[:1] == [0], f"{path}: starts with a section header")
    sections = []
    for k, i in enumerate(heads):
        end = heads[k + 1] if k + 1 < len(heads) else len(lines)
        check(end - i >= 3 and lines[end - 1] == "", f"{path}: section at line {i} ends with an empty line")
        sections.append((lines[i][len("[cr-section-"):-1], "\n".join(lines[i + 1:end - 1])))
    return sections


def parse_dump(path):
    data = open(path, "rb").read()
    check(data[:8] == b"KTMDMP\0\0", f"{path}: dump magic")
    version, count = struct.unpack_from("<II", data, 8)
    check(version == 1, f"{path}: dump version")
    off, streams = 16, {}
    for _ in range(count):
        typ, _flags, size = struct.unpack_from("<IIQ", data, off)
        streams[typ] = data[off + 16: off + 16 + size]
        off += 16 + size
    check(off == len(data), f"{path}: streams fill the file")
    return streams


def check_crash(name, args, brief, text_start, stderr_has=("Aborted! ",), exe=PROG, signal=None,
                thread=None, text_has=(), from_outside=False):
    with tempfile.TemporaryDirectory() as tmp:
        rdir = os.path.join(tmp, "reports", "1.2.3.4")
        code, out, err = run(exe, [rdir, *args], tmp)
        if from_outside:
            # A host left hanging is ended by the watchdog, which says so; however long
            # a busy machine takes, the report comes from the writer.
            check("took too long" not in err and "in-process" not in err,
                  f"{name}: reported from outside, not by the watchdog or the fallback: {err[-300:]!r}")
        check(code == 3, f"{name}: exit code {code} (stderr: {err[-400:]!r})")
        for s in stderr_has:
            check(s in err, f"{name}: {s!r} on stderr")
        check(stat.S_IMODE(os.stat(rdir).st_mode) == 0o700, f"{name}: folder mode 0700")
        reports = sorted(f for f in os.listdir(rdir) if f.endswith(".crash"))
        check(len(reports) == 1, f"{name}: one report, got {reports}")
        if not reports:
            return None
        report = os.path.join(rdir, reports[0])
        check(re.fullmatch(r"crash-\d{6}-\d{6}\.crash", reports[0]) is not None, f"{name}: report name")
        check(stat.S_IMODE(os.stat(report).st_mode) == 0o600, f"{name}: report mode 0600")
        sections = parse_report(report)
        names = [s for s, _ in sections]
        attach = [s for s in names if s.startswith("attach-")]
        check(names[:len(SECTIONS)] == SECTIONS, f"{name}: sections in order: {names}")
        check(attach and attach[-1] == "attach-dump", f"{name}: dump attached last: {attach}")
        content = dict(sections)
        check(content.get("text-brief", "").startswith(brief),
              f"{name}: brief {content.get('text-brief')!r} starts with {brief!r}")
        check(content.get("text", "").startswith(text_start),
              f"{name}: text {content.get('text', '')[:120]!r} starts with {text_start!r}")
        check(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", content.get("date-time", "")) is not None,
              f"{name}: date-time")
        check(content.get("build-info") == "CrashProg (Brand: Тест) ver. 1.2.3.4", f"{name}: build-info UTF-8")
        if thread:
            check(content.get("thread", "").startswith(thread), f"{name}: thread {content.get('thread')!r}")
        for t in text_has:
            check(t in content.get("text", ""), f"{name}: {t!r} in text {content.get('text', '')[:600]!r}")
        dump = content.get("attach-dump", "")
        check(dump == report[:-len(".crash")] + ".dmp", f"{name}: dump path {dump!r}")
        if os.path.exists(dump):
            check(stat.S_IMODE(os.stat(dump).st_mode) == 0o600, f"{name}: dump mode 0600")
            streams = parse_dump(dump)
            check({1, 3, 4, 5} <= set(streams), f"{name}: dump streams {sorted(streams)}")
            if signal is not None:
                check(2 in streams and struct.unpack_from("<i", streams[2])[0] == signal,
                      f"{name}: dump exception stream with signal {signal}")
            check(len(streams.get(4, b"")) > 16, f"{name}: stack bytes in the dump")
            check(os.path.basename(exe).encode() in streams.get(5, b""), f"{name}: program among the modules")
        else:
            check(False, f"{name}: dump file exists")
        return content


ASSERTION = "Exception \n>>>\n" + MESSAGE + "\n<<<\nESS::Assertion in thread "
HALT = "Halt on unexpected exception at location Platform::Thread"
CASES = [
    ("failed assertion", ["assert"], MESSAGE, ASSERTION, None, "main"),
    ("uncaught system exception", ["ess-exception"], "Unhandled system exception",
     "Uncaught C++ exception; Exception type 'ESS::Exception' info 'Exception \n>>>\n" + MESSAGE, None, "main"),
    ("write to address 0", ["null-write"], "Unhandled system exception", "Signal SIGSEGV (11)", 11, "main"),
    ("abort", ["abort"], "Unhandled system exception", "Signal SIGABRT (6)", 6, "main"),
    ("exception on a raw thread", ["raw-thread-exception"], "Unhandled system exception",
     "Uncaught C++ exception; Exception type 'std::runtime_error' info '" + MESSAGE, None, None),
    ("exception on a platform thread", ["platform-thread-exception"], HALT, "Exception \n>>>\n" + HALT, None, "ThrowingThread/main"),
    ("stack overflow on a platform thread", ["platform-thread-overflow"], "Unhandled system exception",
     "Signal SIGSEGV (11)", 11, "OverflowThread/main"),
    ("assertion on a thread with a non-ASCII name", ["thread-assert"], MESSAGE, ASSERTION, None, "Поток/main"),
    ("mode Off", ["assert", "off"], MESSAGE, ASSERTION, None, "main"),
]
# The traces are complete, symbolised texts: from the failing function down to main.
TRACED = {"failed assertion": ["* Stack trace *\n", "(anonymous namespace)::AssertHere()", "\nmain at "],
          "uncaught system exception": ["* Stack trace *\n(anonymous namespace)::ThrowEssHere()", "\nmain at "]}
for name, args, brief, text, sig, thread in CASES:
    print("case:", name)
    check_crash(name, args, brief, text, signal=sig, thread=thread, text_has=TRACED.get(name, ()))

# The fault path writes its report from a separate process: a broken heap or a fault in
# the handler must not leave the host hanging until the watchdog.
SIGNAL_CASES = [
    ("double free caught by glibc, busy threads", ["double-free"], "Signal SIGABRT (6)", 6,
     ["abort", "DoubleFree()"]),
    ("wild write while the allocator is busy", ["wild-write"], "Signal SIGSEGV (11)", 11,
     ["WriteWild()", "write 0x0000000001234560"]),
    ("fault inside the handler", ["handler-fault"], "Signal SIGSEGV (11)", 11,
     ["WriteNull()", "hit the crash handler"]),
]
for name, args, text, sig, text_has in SIGNAL_CASES:
    print("case:", name)
    check_crash(name, args, "Unhandled system exception", text, signal=sig, thread="main", text_has=text_has,
                from_outside=True)

print("case: no report writer beside the program: the report is written in-process")
with tempfile.TemporaryDirectory() as bindir:
    exe = os.path.join(bindir, "CrashProg")
    shutil.copy(PROG, exe)
    check_crash("no writer", ["null-write"], "Unhandled system exception", "Signal SIGSEGV (11)",
                stderr_has=("Aborted! ", "writing the report in-process"), exe=exe, signal=11, thread="main")

print("case: attachments")
with tempfile.TemporaryDirectory() as tmp:
    rdir = os.path.join(tmp, "r")
    code, out, err = run(PROG, [rdir, "assert", "attach"], tmp)
    check("attach before hook: 0" in out and "attach after hook: 1" in out, f"attachments: {out!r}")
    report = [f for f in os.listdir(rdir) if f.endswith(".crash")][0]
    names = [s for s, _ in parse_report(os.path.join(rdir, report))]
    check(names[-2:] == ["attach-log", "attach-dump"], f"attachments: log before dump: {names}")
    log = start_up_log(tmp)
    check("InstallCrashHook: installed" in log and "InstallCrashHook: crash hook is already setup" in log,
          f"start-up step logged: {log[-300:]!r}")

print("case: host handler chained after the report")
c = check_crash("chained", ["null-write", "chain"], "Unhandled system exception", "Signal SIGSEGV (11)",
                stderr_has=("Aborted! ", "host handler called"), signal=11)

print("case: the host's handler deals with the fault after the report: the process goes on")
with tempfile.TemporaryDirectory() as tmp:
    rdir = os.path.join(tmp, "r")
    code, out, err = run(PROG, [rdir, "guard-write", "mend"], tmp)
    check(code == 0 and "went on after the fault" in out, f"mended: code {code}, stdout {out[-200:]!r}, stderr {err[-300:]!r}")
    check("host handler mended the fault" in err, f"mended: host handler called: {err[-300:]!r}")
    reports = [f for f in os.listdir(rdir) if f.endswith(".crash")] if os.path.isdir(rdir) else []
    check(len(reports) == 1, f"mended: the fault is still reported once, got {reports}")

print("case: watchdog ends a hung crash path")
with tempfile.TemporaryDirectory() as tmp:
    start = time.monotonic()
    code, out, err = run(PROG, [os.path.join(tmp, "r"), "assert", "hang"], tmp, timeout=30)
    check(code == 3 and "took too long" in err, f"watchdog: code {code}, stderr {err[-300:]!r}")
    # Not before its 2 s (a load only makes it later); a path it did not end meets run()'s time-out.
    check(time.monotonic() - start >= 2, "watchdog: not before its time")

print("case: a second fault on the failing thread ends the process at once")
with tempfile.TemporaryDirectory() as tmp:
    code, out, err = run(PROG, [os.path.join(tmp, "r"), "assert", "refault"], tmp, timeout=30)
    check(code == 3 and "a fault while handling a failure" in err, f"refault: code {code}, stderr {err[-300:]!r}")

print("case: hook disabled by configuration")
with tempfile.TemporaryDirectory() as tmp:
    rdir = os.path.join(tmp, "r")
    code, out, err = run(PROG, [rdir, "assert", "disabled"], tmp)
    check(code == 3 and "Aborted! " in err, f"disabled: code {code}")
    check(not os.path.exists(rdir), "disabled: no crash files")
    log = start_up_log(tmp)
    check("InstallCrashHook: crash hook is disabled by config" in log, "disabled: logged")

print("case: two crashes in one second")
with tempfile.TemporaryDirectory() as tmp:
    rdir = os.path.join(tmp, "r")
    # A busy machine may spread the two over a second boundary: try again.
    for attempt in range(20):
        shutil.rmtree(rdir, ignore_errors=True)
        # Both at once: the second report takes the next number, whichever crashes first.
        kids = [subprocess.Popen([PROG, rdir, "assert"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=child_env(tmp)) for _ in range(2)]
        codes = [k.wait(timeout=60) for k in kids]
        check(codes == [3, 3], f"two crashes: exit codes {codes}")
        files = sorted(os.listdir(rdir))
        stamps = {f.split(".")[0][:19] for f in files}
        if len(stamps) == 1:
            base = min((f.split(".")[0] for f in files), key=len)
            check(files == [base + "-1.crash", base + "-1.dmp", base + ".crash", base + ".dmp"],
                  f"two crashes: names {files}")
            dump1 = dict(parse_report(os.path.join(rdir, base + "-1.crash"))).get("attach-dump")
            check(dump1 == os.path.join(rdir, base + "-1.dmp"), f"two crashes: second report lists {dump1}")
            break
    else:
        check(False, "two crashes: never within one second")

print("case: full core through gcore")
if shutil.which("gcore"):
    with tempfile.TemporaryDirectory() as tmp:
        rdir = os.path.join(tmp, "r")
        code, out, err = run(PROG, [rdir, "null-write", "full"], tmp, timeout=200)
        check(code == 3, f"full core: exit code {code}")
        report = [f for f in os.listdir(rdir) if f.endswith(".crash")][0]
        dump = dict(parse_report(os.path.join(rdir, report))).get("attach-dump", "")
        check(os.path.exists(dump), f"full core: dump {dump} exists")
        if dump.endswith(".core"):
            check(open(dump, "rb").read(4) == b"\x7fELF", "full core: ELF core file")
            check(stat.S_IMODE(os.stat(dump).st_mode) == 0o600, "full core: mode 0600")
        else:
            print("note: gcore could not attach here; the compact dump stood in")

print("case: external dump tool")
with tempfile.TemporaryDirectory() as tmp:
    code, out, err = run(PROG, [os.path.join(tmp, "r"), "none", "procdump"], tmp)
    log = start_up_log(tmp)
    check(code == 0 and re.search(r"CrashReporter.*ProcDump run was failed: Can't find procdump", log),
          f"no tool: logged on the node CrashReporter: {log[-300:]!r}")
    eula = os.path.join(tmp, "config", "Sysinternals", "ProcDump.conf")
    check(os.path.exists(eula) and "EulaAccepted=1" in open(eula).read(), "no tool: EULA value set")

    bindir = os.path.join(tmp, "bin")
    os.makedirs(os.path.join(bindir, "tools"))
    exe = os.path.join(bindir, "CrashProg")
    shutil.copy(PROG, exe)
    stub = os.path.join(bindir, "tools", "Ostrel")
    argsfile = os.path.join(tmp, "stub-args")
    with open(stub, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{argsfile}.tmp'\n"
                f"[ -t 1 ] && echo tty >> '{argsfile}.tmp'\nmv '{argsfile}.tmp' '{argsfile}'\n")
    os.chmod(stub, 0o755)
    for full in (False, True):
        if os.path.exists(argsfile):
            os.remove(argsfile)
        rdir = os.path.join(tmp, "r2")
        code, out, err = run(exe, [rdir, "none", "procdump"] + (["full"] if full else []), tmp)
        pid = re.search(r"pid (\d+)", out).group(1)
        # The tool runs detached from the program: wait for its record (a hang only
        # reaches the deadline).
        deadline = time.monotonic() + 60
        while not os.path.exists(argsfile) and time.monotonic() < deadline:
            time.sleep(0.05)
        got = open(argsfile).read().split("\n")[:-1] if os.path.exists(argsfile) else None
        want = ["-e", pid, rdir] + (["-ma"] if full else [])
        check(got == want, f"stub tool (full={full}): args {got} != {want}")
    log = start_up_log(tmp)
    check(re.search(r"CrashReporter.*ProcDump was installed", log), "stub tool: logged as installed")

print("case: debug entries")
with tempfile.TemporaryDirectory() as tmp:
    code, out, err = run(PROG, ["/entry", "WinExceptionsTest"], tmp)
    lines = out.splitlines()
    check(code == 0 and len(lines) == 4, f"WinExceptionsTest: code {code}, output {out!r}")
    if len(lines) == 4:
        check(lines[0].startswith("Cast ") and lines[0].endswith("::A is same"),
              f"WinExceptionsTest: first cast {lines[0]!r}")
        check(lines[1].startswith("Cast ") and lines[1].endswith("::D -> std::exception is not same"),
              f"WinExceptionsTest: second cast {lines[1]!r}")
        check(lines[2].endswith("::D"), f"WinExceptionsTest: thrown type {lines[2]!r}")
        check(lines[3] == " what: Everything is fine", f"WinExceptionsTest: what {lines[3]!r}")
    # End of input must not block the pauses.
    p = subprocess.run([PROG, "/entry", "WinHeapTest"], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60, env=child_env(tmp))
    out = p.stdout.decode()
    check(p.returncode == 0 and re.fullmatch(r"allocated 512\.0K x 1000 via \S*AllocCRT\.\.\.\n"
                                             r"Half free\.\.\.\nFull free\.\.\.\n", out) is not None,
          f"WinHeapTest: code {p.returncode}, output {out!r}")

if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("all crash cases passed")
