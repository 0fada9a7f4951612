#!/usr/bin/env python3
"""lumora-whep fitting what it sends to a viewer's link: headless Chromium watches from a host of
a test network (tests/netlab.py) whose link to the server is then narrowed.

    LUMORA_WHEP=build/tools/lumora-whep/lumora-whep python3 tests/lumora_whep_bandwidth_test.py
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import program  # noqa: E402
from chromium import Browser  # noqa: E402

TOOL = os.path.abspath(os.environ.get("LUMORA_WHEP", "build/tools/lumora-whep/lumora-whep"))
PORT = 8080
# ThreadSanitizer slows the sender below real time: what it sends then says nothing of the link.
REALTIME = os.environ.get("LUMORA_REALTIME", "1") == "1"


def serve(host, *args):
    """lumora-whep on `host` with the virtual camera, once it listens."""
    p = program.Program(host.cmd([TOOL, "--listen", "%s:%d" % (host.addr4, PORT)] + list(args)),
                        program.env(LUMORA_VIRTUAL_CAMERA="pattern"))
    try:
        p.wait_for(b"WHEP endpoint on")
    except BaseException:
        p.kill()
        raise
    return p


class BandwidthTest(unittest.TestCase):
    def test_a_500_kbit_link_moves_its_viewer_to_a_lower_rung(self):
        with netlab.Network(["server", "viewer"]) as net:
            srv = serve(net.server)
            try:
                url = "http://%s:%d/" % (net.server.addr4, PORT)
                with Browser(url, netns=net.viewer, loopback=False) as b:
                    s = b.wait(lambda s: s["framesDecoded"] >= 30 and s["rung"] is not None)
                    self.assertEqual(s["rung"], 0, "a clean link gets the full rate: %s" % s)
                    # 62 kbytes/s: just under 500 kbit/s, for what reaches the viewer.
                    net.rate(62, host=net.viewer, direction="in")
                    s = b.wait(lambda s: (s["rung"] or 0) > 0, seconds=30)
                    self.assertLess(s["estimate"], 1_000_000)
                    # It goes on decoding on the lower rung.
                    decoded = s["framesDecoded"]
                    b.wait(lambda s: s["framesDecoded"] >= decoded + 60, seconds=20)
            finally:
                srv.interrupt()
                code, out, err = srv.finish()
            self.assertEqual(code, 0, err)

    def test_a_viewer_on_a_randomly_lossy_link_keeps_the_full_encoding(self):
        if not REALTIME:
            self.skipTest("the sender runs below real time: its rates say nothing of the link")
        with netlab.Network(["server", "viewer"]) as net:
            srv = serve(net.server)
            try:
                url = "http://%s:%d/" % (net.server.addr4, PORT)
                with Browser(url, netns=net.viewer, loopback=False) as b:
                    s = b.wait(lambda s: s["framesDecoded"] >= 30 and s["rung"] is not None)
                    # 3% of the packets both ways, at random: retransmission repairs it, and the
                    # path carries the full rate; a viewer taking it for a full path moved down
                    # within 6 s.
                    net.loss(30, host=net.viewer)
                    start = s["ms"]
                    s = b.wait(lambda s: s["ms"] >= start + 12_000 or (s["rung"] or 0) > 0,
                               seconds=30)
                    self.assertEqual(s["rung"], 0, "moved down at 3%% random loss: %s" % s)
                    self.assertGreater(s["retransmittedPacketsReceived"], 0, s)
            finally:
                srv.interrupt()
                code, out, err = srv.finish()
            self.assertEqual(code, 0, err)


if __name__ == "__main__":
    program.main(tool=TOOL)
