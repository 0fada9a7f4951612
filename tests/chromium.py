"""Headless Chromium on a page that reports its WebRTC statistics, for the end-to-end tests.

A page logs one console line per report, `lumora-stats <JSON>`, and `lumora-error <text>` when it
fails; `Browser` collects them from Chromium's log on standard error.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from program import TIMEOUT

STATS = re.compile(r'"lumora-(stats|error) (.*)", source:')


class Browser:
    """Headless Chromium on the page at `url`; collects the page's stats lines. `loopback` lets
    its peer connections use loopback candidates (for a server on 127.0.0.1). `netns`: a network
    namespace to run in (its name, or a netlab host), instead of the caller's. Leaving a `with`
    closes it."""

    def __init__(self, url, flags=(), loopback=True, netns=None):
        if shutil.which("chromium") is None:
            raise unittest.SkipTest("chromium is not installed")
        self.dir = tempfile.mkdtemp(prefix="lumora-chromium-")
        args = []
        if netns is not None:
            args += ["ip", "netns", "exec", getattr(netns, "ns", netns)]
        args += [
            "chromium", "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + self.dir, "--autoplay-policy=no-user-gesture-required",
            "--disable-features=WebRtcHideLocalIpsWithMdns", "--enable-logging=stderr", "--v=0",
        ]
        if loopback:
            args.append("--allow-loopback-in-peer-connection")
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args += list(flags)
        args.append(url)
        self.proc = subprocess.Popen(
            args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace"
        )
        self.stats = []
        self.errors = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            m = STATS.search(line)
            if not m:
                continue
            with self.cv:
                if m.group(1) == "stats":
                    self.stats.append(json.loads(m.group(2).replace('\\"', '"')))
                else:
                    self.errors.append(m.group(2))
                self.cv.notify_all()

    def wait(self, pred, seconds=TIMEOUT):
        """The first stats record for which `pred` holds, waiting at most `seconds`."""
        deadline = time.monotonic() + seconds
        with self.cv:
            while True:
                for s in self.stats:
                    if pred(s):
                        return s
                if self.errors:
                    raise AssertionError("the page failed: " + self.errors[0])
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        "no such stats within %ss; last: %s" % (seconds, self.stats[-1:])
                    )
                self.cv.wait(left)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(5)
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
