#!/usr/bin/env python3
"""`lumora-rtp` feeding a Janus streaming mountpoint, watched by headless Chromium viewers: the
README's "many viewers through Janus" recipe, run in a network namespace of the test's own.

    LUMORA_RTP=build/tools/lumora-rtp/lumora-rtp python3 tests/lumora_rtp_janus_test.py

Exit status 77 when every test run was skipped (CTest reports that as skipped).
"""

import os
import re
import select
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import janus_mountpoint as jm  # noqa: E402
from chromium import Browser  # noqa: E402
import program  # noqa: E402
from rtp_sender import TOOL, Sender, SenderTest  # noqa: E402

FORCED = b"Forcing a key frame"


def drain(run):
    """What the program has printed so far, without waiting."""
    fd = run.proc.stdout.fileno()
    while select.select([fd], [], [], 0)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        run.stdout += chunk
    return run.stdout


def video_fmtp(sdp):
    m = re.search(rb"a=fmtp:102 (.*)\r\n", sdp)
    assert m, sdp
    return m.group(1).decode()


class Mountpoint:
    """The whole chain: lumora-rtp (camera and microphone, key frames of its own only every 20 s,
    so that every later one was asked for) into Janus, and the page server for viewers."""

    def __init__(self, workdir, args=(), key_interval=600, rtcp=True):
        env = program.env(LUMORA_VIRTUAL_CAMERA="pattern:30", LUMORA_VIRTUAL_MICROPHONE="sine")
        address = "127.0.0.1:%d" % jm.VIDEO_PORT
        argv = (["--audio", "--key-interval", str(key_interval)] + list(args) +
                [address, "stream.sdp"])
        # The format line that Janus announces is the one lumora-rtp writes for its stream.
        first = Sender(argv, env, workdir)
        first.wait_for_sending()
        first.interrupt()
        program.Program.finish(first)
        with open(os.path.join(workdir, "stream.sdp"), "rb") as f:
            self.fmtp = video_fmtp(f.read())
        self.janus = jm.Janus(self.fmtp, rtcp)
        self.sender = Sender(argv, env, workdir)
        self.sender.wait_for_sending()
        self.pages = jm.PageServer()
        self.viewers = []

    def viewer(self):
        v = Browser(self.pages.url, loopback=False)
        self.viewers.append(v)
        return v

    def close(self):
        for v in self.viewers:
            v.close()
        self.pages.close()
        self.sender.kill()
        self.janus.close()


def check_plays_and_hears(test, viewer, seconds=2):
    first = viewer.wait(lambda s: s["framesDecoded"] > 0 and s["audioSamples"] > 0)
    last = viewer.wait(lambda s: s["ms"] >= first["ms"] + seconds * 1000)
    test.assertEqual((last["width"], last["height"]), (640, 480))
    # 30 frames a second, less what a loaded machine delays.
    test.assertGreaterEqual(last["framesDecoded"] - first["framesDecoded"], 15 * seconds, last)
    test.assertGreater(last["audioSamples"] - first["audioSamples"], 24000 * seconds, last)
    test.assertGreater(last["audioLevel"], 0.1, last)  # the tone, at half of full scale


class LumoraRTPJanusTest(SenderTest):
    def setUp(self):
        super().setUp()
        if jm.janus_folders() is None:
            self.skipTest("janus is not installed")
        if shutil.which("chromium") is None:
            self.skipTest("chromium is not installed")

    def test_two_viewers_then_a_late_joiner_through_a_key_frame_request(self):
        jm.add_veth()
        chain = Mountpoint(self.dir)
        self.addCleanup(chain.close)
        early = [chain.viewer(), chain.viewer()]
        for v in early:
            check_plays_and_hears(self, v)

        # A late viewer: Janus keeps no key frame, and lumora-rtp sends one of its own only every
        # 20 s, so its picture comes from a key frame that its request made lumora-rtp send.
        time.sleep(1)
        before = drain(chain.sender).count(FORCED)
        late = chain.viewer()
        picture = late.wait(lambda s: s["pictureMs"] is not None)
        self.assertLess(picture["pictureMs"], 1500, picture)
        check_plays_and_hears(self, late)
        self.assertGreater(drain(chain.sender).count(FORCED), before,
                           "no key frame request reached lumora-rtp: " +
                           chain.janus.output())

        chain.sender.interrupt()
        status, out, err = program.Program.finish(chain.sender)
        self.assertEqual(status, 0, err)
        m = re.search(rb"Received (\d+) RTCP packets \((\d+) key frame requests, (\d+) key "
                      rb"frames forced\), skipped (\d+) malformed", out)
        self.assertIsNotNone(m, out)
        received, requests, forced, malformed = map(int, m.groups())
        self.assertGreater(received, 0, "Janus's receiver reports")
        self.assertGreaterEqual(requests, forced)
        self.assertEqual(malformed, 0)


if __name__ == "__main__":
    program.main(private_network=True)
