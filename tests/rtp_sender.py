"""A run of `lumora-rtp` for its end-to-end tests (lumora_rtp_test.py, lumora_rtp_audio_test.py):
the program started with its standard output collected, and what it says it sent.

The program is $LUMORA_RTP, or build/tools/lumora-rtp/lumora-rtp.
"""

import os
import re
import select
import signal
import subprocess
import time

TOOL = os.path.abspath(os.environ.get("LUMORA_RTP", "build/tools/lumora-rtp/lumora-rtp"))
SENDING = b"... Press Ctrl+c to stop\n"
SENT = re.compile(rb"Sent (\d+) frames in (\d+) RTP packets\n")
SENT_AUDIO = re.compile(rb"Sent (\d+) audio frames in (\d+) RTP packets\n")
TIMEOUT = 30  # seconds any one step may take before it counts as hung


class Sender:
    """One run of the tool with its standard output collected."""

    def __init__(self, args, env, cwd):
        self.proc = subprocess.Popen([TOOL] + args, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, bufsize=0)
        self.stdout = b""

    def wait_for_sending(self):
        deadline = time.monotonic() + TIMEOUT
        fd = self.proc.stdout.fileno()
        while SENDING not in self.stdout:
            left = deadline - time.monotonic()
            if left <= 0:
                self.proc.kill()
                raise AssertionError("never started sending; stdout: %r" % self.stdout)
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise AssertionError("ended before sending: %r, %r" %
                                         (self.stdout, self.proc.stderr.read()))
                self.stdout += chunk

    def finish(self, sent=SENT):
        """Waits for the end; (exit status, frames sent, packets sent, stderr), the counts those of
        the summary line `sent` (video: SENT, audio: SENT_AUDIO), or None without one."""
        out, err = self.proc.communicate(timeout=TIMEOUT)
        self.stdout += out
        m = sent.search(self.stdout)
        frames, packets = (int(m.group(1)), int(m.group(2))) if m else (None, None)
        return self.proc.returncode, frames, packets, err

    def stop(self, sent=SENT):
        """Ctrl+C, then what `finish` gives."""
        self.proc.send_signal(signal.SIGINT)
        return self.finish(sent)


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
