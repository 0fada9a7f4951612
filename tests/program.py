"""What the end-to-end tests share: the environment that a program under test runs in, one run of a
program with its output collected, the standard outputs that writes fail on, a network namespace
of the test's own, and the tests' main.

`main()` also keeps the sanitizer reports of the programs that a test runs. With
$LUMORA_SANITIZER_LOGS set (the sanitizer builds set it to a directory of each test's own under
the build tree), every AddressSanitizer, LeakSanitizer and ThreadSanitizer report of a child goes
to a file there instead of the child's standard error, which a test may read, compare or throw
away. A run after which such a file exists fails, and says where each one is and what it holds; a
passing run prints nothing more. (UndefinedBehaviorSanitizer takes the same setting, but in GCC's
address+undefined build its separate runtime still writes to standard error: its report path is
set in the address sanitizer's runtime instead. Such a child ends with status 1.)
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

TIMEOUT = 30  # seconds any one step may take before it counts as hung
SKIP = 77  # the exit status CTest reports as skipped


def env(**settings):
    """The caller's environment without what turns on logging or chooses a virtual device, with
    `settings` on top; a setting of None is left out."""
    out = {k: v for k, v in os.environ.items()
           if not k.startswith(("VORN_LOG_", "VORNS_LOG_", "LUMORA_VIRTUAL_"))}
    out.update({k: v for k, v in settings.items() if v is not None})
    return out


class Program:
    """One run of a program with its standard output and error collected (unless given other
    files). `argv[0]` is what the program is told its name is; `executable` is what runs, when
    that differs."""

    def __init__(self, argv, env, cwd=None, executable=None, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, umask=None):
        self.name = os.path.basename(executable or argv[0])
        self.proc = subprocess.Popen(
            argv, executable=executable, env=env, cwd=cwd, stdout=stdout, stderr=stderr,
            bufsize=0, preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
        self.stdout = b""

    def wait_for(self, message):
        """Reads standard output until it holds `message`; the time it was seen. Fails when the
        program ends first or stays silent for TIMEOUT seconds."""
        deadline = time.monotonic() + TIMEOUT
        fd = self.proc.stdout.fileno()
        while message not in self.stdout:
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                raise AssertionError("%s never printed %r; stdout so far: %r" %
                                     (self.name, message, self.stdout))
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    _, err = self.proc.communicate(timeout=TIMEOUT)
                    raise AssertionError("%s ended (status %s) before it printed %r: %r, %r" %
                                         (self.name, self.proc.returncode, message, self.stdout,
                                          err))
                self.stdout += chunk
        return time.monotonic()

    def interrupt(self):
        """Ctrl+C; the time it was sent."""
        self.proc.send_signal(signal.SIGINT)
        return time.monotonic()

    def finish(self):
        """Waits for the end; (status, all of standard output, standard error). A program that
        does not end within TIMEOUT seconds is killed, and that fails."""
        try:
            out, err = self.proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("%s did not end within %ss" % (self.name, TIMEOUT))
        self.stdout += out or b""
        return self.proc.returncode, self.stdout, err or b""

    def kill(self):
        """Ends the program at once, if it still runs."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.kill()


def failing_stdouts():
    """The standard outputs that every write fails on, each with the reason a program gives:
    (name, reason, a function that opens it for writing)."""
    def closed_pipe():
        r, w = os.pipe()
        os.close(r)
        return os.fdopen(w, "wb")

    cases = []
    if os.path.exists("/dev/full"):
        cases.append(("full device", "no space left on device", lambda: open("/dev/full", "wb")))
    cases.append(("closed pipe", "broken pipe", closed_pipe))
    return cases


def open_fifo_writer(fifo, proc):
    """The write end of the FIFO `fifo`, opened (non-blocking) as soon as `proc` has opened it to
    read, which must happen within TIMEOUT seconds."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        if proc.poll() is not None:
            raise AssertionError("program ended early")
        if time.monotonic() >= deadline:
            raise AssertionError("camera input never opened")
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # no reader yet
            time.sleep(0.01)


def enter_private_network():
    """Runs this script again in a new network namespace with only `lo` up, and exits with its
    status; returns at once when already there. Exits SKIP where no namespace can be made."""
    if os.environ.get("LUMORA_PRIVATE_NETWORK") == "1":
        return
    path = os.environ.get("PATH", os.defpath) + ":/usr/sbin:/sbin"
    unshare, ip = shutil.which("unshare", path=path), shutil.which("ip", path=path)
    if unshare is None or ip is None:
        print("skipped: unshare or ip is missing (util-linux, iproute2)", file=sys.stderr)
        sys.exit(SKIP)
    probe = subprocess.run([unshare, "-n", ip, "link", "set", "lo", "up"], capture_output=True,
                           timeout=TIMEOUT)
    if probe.returncode != 0:
        print("skipped: cannot make a network namespace here (unshare -n): " +
              probe.stderr.decode(errors="replace"), file=sys.stderr)
        sys.exit(SKIP)
    cmd = [unshare, "-n", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
           sys.executable] + sys.argv
    inner = dict(os.environ, LUMORA_PRIVATE_NETWORK="1", PATH=path)
    sys.exit(subprocess.run(cmd, env=inner).returncode)


SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
REPORT_LINES = 200  # of each sanitizer report printed; the file holds the whole of it


def _collect_sanitizer_reports():
    """With $LUMORA_SANITIZER_LOGS: empties that directory and sends the sanitizer reports of
    every child there (files "report.PID"); returns the directory, or None."""
    logs = os.environ.get("LUMORA_SANITIZER_LOGS")
    if not logs:
        return None
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    for name in SANITIZER_OPTIONS:
        options = os.environ.get(name, "")
        os.environ[name] = (options + ":" if options else "") + "log_path=" + \
            os.path.join(logs, "report")
    return logs


def _print_sanitizer_reports(logs):
    """Prints where each report in `logs` is and its first lines; whether there was one."""
    reports = sorted(f for f in os.listdir(logs) if f.startswith("report"))
    for f in reports:
        path = os.path.join(logs, f)
        with open(path, errors="replace") as r:
            lines = r.read().splitlines()
        print("\nsanitizer report of a program this test ran: %s" % path, file=sys.stderr)
        print("\n".join(lines[:REPORT_LINES]), file=sys.stderr)
        if len(lines) > REPORT_LINES:
            print("... %d more lines in %s" % (len(lines) - REPORT_LINES, path), file=sys.stderr)
    return bool(reports)


def main(tool=None, private_network=False):
    """Runs the test cases named on the command line (every one without), first in a network
    namespace of their own when `private_network`. Exits 0 when they pass, SKIP when every one
    was skipped or `tool` is not there, and 1 when one fails or a child left a sanitizer
    report."""
    if private_network:
        enter_private_network()
    if tool is not None and not os.path.exists(tool):
        print("%s is not built: %s" % (os.path.basename(tool), tool), file=sys.stderr)
        sys.exit(SKIP)
    logs = _collect_sanitizer_reports()
    result = unittest.main(exit=False, verbosity=2).result
    reported = logs is not None and _print_sanitizer_reports(logs)
    if reported or not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIP if result.testsRun and len(result.skipped) == result.testsRun else 0)
