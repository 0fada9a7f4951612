#!/usr/bin/env python3
"""lumora-whep and lumora-whip when the link drops, when the peer sends no RTCP, and when the server
restarts under an open viewer page (tests/netlab.py networks, real peers: headless Chromium and
aiortc).

    LUMORA_WHEP=build/tools/lumora-whep/lumora-whep LUMORA_WHIP=build/tools/lumora-whip/lumora-whip \
        python3 tests/lumora_webrtc_outage_test.py [OutageTest.test_x]

Needs root (network namespaces, nftables); skipped (status 77) where they cannot be made.
"""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import program  # noqa: E402
import webrtc_peers as wp  # noqa: E402
from chromium import Browser  # noqa: E402
from program import TIMEOUT  # noqa: E402

WHEP = os.path.abspath(os.environ.get("LUMORA_WHEP", "build/tools/lumora-whep/lumora-whep"))
WHIP = os.path.abspath(os.environ.get("LUMORA_WHIP", "build/tools/lumora-whip/lumora-whip"))
PORT = 8080
OUTAGE = 5  # seconds of every UDP packet dropped
# How long lumora-whip waits here to hear from its peer before it is judged gone (--peer-timeout;
# 30 s by default): a peer without RTCP, which still answers ICE's checks every few seconds, must
# outlast it.
PEER_TIMEOUT = 12
# ThreadSanitizer slows the programs below real time: the counts of frames are then not checked.
REALTIME = os.environ.get("LUMORA_REALTIME", "1") == "1"


def start_whep(net):
    """lumora-whep with the virtual camera on the network's host `server`; (process, page URL)."""
    proc = net.server.popen(
        [WHEP, "--listen", "%s:%d" % (net.server.addr4, PORT), "--no-audio"],
        env=program.env(LUMORA_VIRTUAL_CAMERA="pattern"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    url = "http://%s:%d/" % (net.server.addr4, PORT)
    with net.server.enter():
        wp.wait_for_http(url, proc)
    return proc, url


def stop(proc, sig=signal.SIGINT):
    """Ends `proc` with `sig`; (status, standard output, standard error) as text."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def later(browser):
    """The first stats record made after this call."""
    now = browser.stats[-1]["ms"]
    return browser.wait(lambda s: s["ms"] > now)


def drop_rtcp_from(net, host):
    """Drops, in the middle of the network, every RTCP packet that `host` sends (RTP version 2 with
    an RTCP packet type, 192..223, in its second byte, as rtcp-mux tells them apart); its STUN
    and DTLS pass. Returns a function that gives how many were dropped."""
    net.middle.nft(
        "table bridge liveness {\n chain rtcp {\n"
        "  type filter hook forward priority -10; policy accept;\n"
        '  iifname "%s" meta l4proto udp @th,64,2 2 @th,72,8 192-223 counter drop\n'
        " }\n}\n" % host.port)

    def dropped():
        listing = net.middle.run(["nft", "list", "chain", "bridge", "liveness", "rtcp"]).stdout
        m = re.search(r"counter packets (\d+)", listing)
        return int(m.group(1)) if m else 0

    return dropped


class OutageTest(unittest.TestCase):
    def test_a_chromium_viewer_keeps_its_session_through_a_5_s_outage(self):
        with netlab.Network(["server", "viewer"]) as net:
            proc, url = start_whep(net)
            try:
                with Browser(url, netns=net.viewer, loopback=False) as browser:
                    browser.wait(lambda s: s["framesDecoded"] >= 30 and (s["framesSent"] or 0) > 0)
                    net.outage()
                    cut = later(browser)
                    time.sleep(OUTAGE)
                    down = later(browser)
                    net.clear()
                    back = browser.wait(
                        lambda s: s["ms"] > down["ms"] and
                        s["framesDecoded"] >= down["framesDecoded"] + (30 if REALTIME else 5),
                        TIMEOUT)
                    detail = "cut %s\ndown %s\nback %s" % (cut, down, back)
                    resumed = next(s for s in browser.stats
                                   if s["ms"] > down["ms"] and
                                   s["framesDecoded"] > down["framesDecoded"])
            finally:
                code, out, err = stop(proc)
            print("picture back %d ms after the link (to within a report)" %
                  (resumed["ms"] - down["ms"]), file=sys.stderr)
            self.assertEqual(code, 0, err)
            # The outage was real: hardly a frame came through it (those on their way did).
            self.assertLess(down["framesDecoded"] - cut["framesDecoded"], 15, detail)
            # The same session throughout: the server kept sending to it and never ended it
            # before Ctrl+C, and the page made no other.
            self.assertGreater(back["framesSent"] or 0, down["framesSent"] or 0, detail)
            self.assertEqual(back["reconnects"], 0, detail)
            self.assertEqual(out.count(" joined"), 1, out)
            self.assertEqual(out.count(" left"), 1, out)

    def whip_to_aiortc(self, net, during, args=()):
        """lumora-whip on `server` publishing to an aiortc WHIP endpoint on `viewer`; `during(ep,
        publisher)` runs once the endpoint decodes. The publisher must end with Ctrl+C, status 0,
        the session deleted."""
        aiortc = wp.setup_aiortc(host=net.viewer)
        with wp.WhipEndpoint(aiortc, host=net.viewer) as ep:
            publisher = net.server.popen(
                [WHIP, ep.url, "--no-audio"] + list(args),
                env=program.env(LUMORA_VIRTUAL_CAMERA="pattern"),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                wp.wait_until(lambda: ep.receiver is not None and ep.receiver.frames >= 30,
                              TIMEOUT, "the endpoint decodes")
                during(ep, publisher)
                self.assertIsNone(publisher.poll(), "lumora-whip ended on its own")
            finally:
                code, out, err = stop(publisher)
            self.assertEqual(code, 0, out + err)
            self.assertTrue(ep.deleted.is_set(), "the session was not deleted")

    def test_lumora_whip_rides_out_a_5_s_outage(self):
        def during(ep, publisher):
            net.outage()
            time.sleep(1)
            before = ep.receiver.frames
            time.sleep(OUTAGE - 1)
            stalled = ep.receiver.frames - before
            net.clear()
            self.assertLess(stalled, 10, "the outage was real")
            down = ep.receiver.frames
            wp.wait_until(lambda: ep.receiver.frames >= down + (60 if REALTIME else 10), TIMEOUT,
                          "decoding again after the outage")

        with netlab.Network(["server", "viewer"]) as net:
            self.whip_to_aiortc(net, during)

    def test_a_receiver_that_sends_no_rtcp_stays(self):
        # The receiver's RTCP never reaches lumora-whip, as with a receiver that sends none, while
        # it still answers ICE's checks: the session outlasts the time a silent peer gets.
        def during(ep, publisher):
            dropped = drop_rtcp_from(net, net.viewer)
            start = ep.receiver.frames
            deadline = time.monotonic() + PEER_TIMEOUT + 5
            while time.monotonic() < deadline:
                self.assertIsNone(publisher.poll(), "lumora-whip ended without RTCP")
                time.sleep(0.5)
            self.assertGreater(dropped(), 5, "the receiver's RTCP was dropped")
            self.assertGreater(ep.receiver.frames,
                               start + (30 * (PEER_TIMEOUT // 2) if REALTIME else 10),
                               "frames kept coming")

        with netlab.Network(["server", "viewer"]) as net:
            self.whip_to_aiortc(net, during, ["--peer-timeout", str(PEER_TIMEOUT)])

    def test_the_viewer_page_reconnects_after_the_server_restarts(self):
        # Restarted as a service manager does (SIGTERM: the server ends its sessions), and after a
        # crash (SIGKILL: the page learns of it only from the new server).
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal.Signals(sig).name), \
                    netlab.Network(["server", "viewer"]) as net:
                proc, url = start_whep(net)
                try:
                    with Browser(url, netns=net.viewer, loopback=False) as browser:
                        browser.wait(lambda s: s["framesDecoded"] >= 30)
                        code, _, _ = stop(proc, sig)
                        self.assertEqual(code, 0 if sig == signal.SIGTERM else -sig)
                        # Down for a while, as a restart takes: the page's requests fail meanwhile.
                        time.sleep(3)
                        proc, _ = start_whep(net)
                        back = browser.wait(lambda s: s["reconnects"] >= 1 and
                                            s["framesDecoded"] >= 30, TIMEOUT)
                        notes = [s["note"] for s in browser.stats if s["note"]]
                finally:
                    code, out, err = stop(proc)
                print("%s: %s" % (signal.Signals(sig).name, notes), file=sys.stderr)
                self.assertEqual(code, 0, err)
                self.assertEqual(back["state"], "connected", back)
                self.assertTrue(any("reconnecting" in n for n in notes), notes)
                self.assertEqual(out.count(" joined"), 1, "the new server's one session: " + out)

if __name__ == "__main__":
    program.main()
