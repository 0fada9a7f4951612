"""A run of `lumora-rtp` for its end-to-end tests (lumora_rtp_test.py, lumora_rtp_audio_test.py):
the program started with its standard output collected, and what it says it sent.

The program is $LUMORA_RTP, or build/tools/lumora-rtp/lumora-rtp.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import Program  # noqa: E402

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
