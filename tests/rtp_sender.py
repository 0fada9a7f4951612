"""What the end-to-end tests of `lumora-rtp` share (lumora_rtp_test.py, lumora_rtp_audio_test.py):
a run of the program with its standard output collected and what it says it sent, their test
case's directory, and free loopback ports.

The program is $LUMORA_RTP, or build/tools/lumora-rtp/lumora-rtp.
"""

import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import TIMEOUT, Program  # noqa: E402

TOOL = os.path.abspath(os.environ.get("LUMORA_RTP", "build/tools/lumora-rtp/lumora-rtp"))
SENDING = b"... Press Ctrl+c to stop\n"
SENT = re.compile(rb"Sent (\d+) frames in (\d+) RTP packets\n")
SENT_AUDIO = re.compile(rb"Sent (\d+) audio frames in (\d+) RTP packets\n")


class Sender(Program):
    """One run of the tool with its standard output collected."""

    def __init__(self, args, env, cwd):
        super().__init__([TOOL] + args, env, cwd)

    def wait_for_sending(self):
        return self.wait_for(SENDING)

    def finish(self, sent=SENT):
        """Waits for the end; (exit status, frames sent, packets sent, stderr), the counts those of
        the summary line `sent` (video: SENT, audio: SENT_AUDIO), or None without one."""
        status, stdout, err = super().finish()
        m = sent.search(stdout)
        frames, packets = (int(m.group(1)), int(m.group(2))) if m else (None, None)
        return status, frames, packets, err

    def stop(self, sent=SENT):
        """Ctrl+C, then what `finish` gives."""
        self.interrupt()
        return self.finish(sent)


class SenderTest(unittest.TestCase):
    """Skips where the tool is not built; each test runs in a directory of its own (`path`)."""

    def setUp(self):
        if not os.access(TOOL, os.X_OK):
            self.skipTest("no program at %s" % TOOL)
        self.dir = tempfile.mkdtemp(prefix="lumora-rtp-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def stop_ffmpeg(self, ffmpeg):
        """Ends the receiving ffmpeg once the last packets have reached it; it must have reported
        no error (it runs with "-loglevel repeat+level+...", so each line names its level)."""
        time.sleep(1)
        ffmpeg.send_signal(signal.SIGINT)
        _, log = ffmpeg.communicate(timeout=TIMEOUT)
        problems = [l for l in log.splitlines()
                    if re.match(rb"(\[[^]]*\] )?\[(error|fatal|panic)\]", l)]
        self.assertEqual(problems, [], log.decode(errors="replace"))


def free_ports(count):
    """An even loopback UDP port with the `count` - 1 ports after it free as well."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1] & ~1
        socks = []
        try:
            for p in range(port, port + count):
                socks.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
                socks[-1].bind(("127.0.0.1", p))
            return port
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise AssertionError("no free UDP ports")


def udp_port_bound(port):
    """Whether some socket of this machine is bound to UDP `port`."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    if int(line.split()[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False
