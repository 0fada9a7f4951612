#!/usr/bin/env python3
"""End-to-end tests of `lumora-whep` with real WebRTC peers: headless Chromium playing the viewer
page, and aiortc as a second, independent WHEP viewer.

    LUMORA_WHEP=build/tools/lumora-whep/lumora-whep python3 tests/lumora_whep_test.py [Test.test_x]

Each run re-executes itself in a network namespace of its own with only loopback up. Exit status
77 when every test run was skipped (CTest reports that as skipped).
"""

import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program  # noqa: E402
import webrtc_peers as wp  # noqa: E402
from program import TIMEOUT  # noqa: E402

TOOL = os.path.abspath(os.environ.get("LUMORA_WHEP", "build/tools/lumora-whep/lumora-whep"))
# ThreadSanitizer slows the programs below real time: the checks of timing are then left out.
REALTIME = os.environ.get("LUMORA_REALTIME", "1") == "1"
STATS = re.compile(r'"lumora-(stats|error) (.*)", source:')


class Endpoint(program.Program):
    """A running lumora-whep on a free loopback port; `microphone` is the virtual microphone's
    value, None for no microphone. Leaving a `with` stops it (`stop`), its results then in
    `code`, `out` and `err`."""

    def __init__(self, camera="pattern", microphone=None, args=()):
        self.port = wp.free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        super().__init__(
            [TOOL, "--listen", "127.0.0.1:%d" % self.port] + list(args),
            program.env(LUMORA_VIRTUAL_CAMERA=camera, LUMORA_VIRTUAL_MICROPHONE=microphone),
        )
        self.stopped = None
        try:
            wp.wait_for_http(self.base + "/", self.proc)
        except BaseException:
            self.kill()
            raise

    def stop(self):
        """Ctrl+C, once; (status, standard output, standard error) as text."""
        if self.stopped is None:
            if self.proc.poll() is None:
                self.interrupt()
            code, out, err = self.finish()
            self.stopped = code, out.decode(errors="replace"), err.decode(errors="replace")
            self.code, self.out, self.err = self.stopped
        return self.stopped

    def __exit__(self, *exc):
        self.stop()


class Browser:
    """Headless Chromium on the viewer page; collects the page's stats lines. Leaving a `with`
    closes it."""

    def __init__(self, url):
        if shutil.which("chromium") is None:
            raise unittest.SkipTest("chromium is not installed")
        self.dir = tempfile.mkdtemp(prefix="lumora-chromium-")
        args = [
            "chromium", "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + self.dir, "--autoplay-policy=no-user-gesture-required",
            "--allow-loopback-in-peer-connection",
            "--disable-features=WebRtcHideLocalIpsWithMdns", "--enable-logging=stderr", "--v=0",
        ]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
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


def check_plays(test, browser, seconds=5):
    """Over `seconds` of playing, at least 90% of the frames sent are decoded, at 640x480."""
    first = browser.wait(lambda s: (s["framesSent"] or 0) > 0 and s["framesDecoded"] > 0)
    last = browser.wait(lambda s: s["ms"] >= first["ms"] + seconds * 1000, seconds + TIMEOUT)
    sent = last["framesSent"] - first["framesSent"]
    decoded = last["framesDecoded"] - first["framesDecoded"]
    test.assertGreater(sent, 0)
    share = 0.9 if REALTIME else 0.01
    test.assertGreaterEqual(decoded, share * sent, "decoded %d of %d frames sent" % (decoded, sent))
    test.assertEqual((last["width"], last["height"]), (640, 480))
    test.assertIn("video/H264", last["codec"])
    return first, last


OFFER_HEAD = (
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 "
    + ":".join(["AB"] * 32)
    + "\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
)
NO_VIDEO = OFFER_HEAD + (
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
)
NO_H264 = OFFER_HEAD + (
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
)
H264_MODE_0_ONLY = OFFER_HEAD + (
    "m=video 9 UDP/TLS/RTP/SAVPF 98\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
    "a=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=0;profile-level-id=42e01f\r\n"
)


def check_hears(test, browser):
    """Audio beside the video: Opus whose samples keep arriving, above silence."""
    first = browser.wait(lambda s: s["audioSamplesReceived"] > 0 and s["audioLevel"] > 0)
    last = browser.wait(lambda s: s["ms"] >= first["ms"] + 2000)
    test.assertEqual(last["audioCodec"], "audio/opus/48000/2")
    test.assertGreater(last["audioSamplesReceived"], first["audioSamplesReceived"])
    if REALTIME:
        # 2 s of 48 kHz, less what the jitter buffer still holds.
        test.assertGreater(last["audioSamplesReceived"] - first["audioSamplesReceived"], 48000)
    # The virtual microphone's tone is at half of full scale; silence is 0.
    test.assertGreater(last["audioLevel"], 0.1, last)
    test.assertGreater(last["audioPacketsSent"], 0)


def audio_section(sdp):
    """The audio media section of a session description, or None."""
    parts = re.split(r"\r?\n(?=m=)", sdp)
    return next((p for p in parts if p.startswith("m=audio")), None)


def declined(section):
    """Whether an answer's media section sends nothing: port 0, or inactive."""
    return section.startswith("m=audio 0 ") or "a=inactive" in section


class WHEPTest(unittest.TestCase):
    def test_chromium_plays_the_camera_and_hears_the_microphone(self):
        with Endpoint(microphone="sine") as ep, Browser(ep.base + "/") as b:
            check_plays(self, b)
            check_hears(self, b)
        self.assertEqual(ep.code, 0)
        self.assertIn("joined", ep.out)

    def test_chromium_without_a_microphone_plays_the_camera_alone(self):
        with Endpoint() as ep, Browser(ep.base + "/") as b:
            _, last = check_plays(self, b, seconds=2)
            self.assertEqual(last["audioSamplesReceived"], 0)
            self.assertIsNone(last["audioPacketsSent"], "the session has no audio")
        self.assertEqual(ep.code, 0, ep.err)

    def test_aiortc_hears_the_440_hz_tone_and_a_viewer_without_audio_still_sees(self):
        aiortc = wp.setup_aiortc()
        with Endpoint(microphone="sine") as ep, wp.Viewers(aiortc) as viewers:
            audio = {}
            pc, r, location = viewers.view(ep.base + "/whep", audio=audio)
            self.assertIsNotNone(audio_section(audio["answer"]), "the answer has audio")
            self.assertIn("a=sendonly", audio_section(audio["answer"]))
            wp.wait_until(lambda: "r" in audio, TIMEOUT, "an audio track")
            heard = audio["r"]
            wp.wait_until(lambda: heard.samples >= 3 * 48000, TIMEOUT, "3 s of audio")
            wp.wait_until(lambda: r.frames >= 30, TIMEOUT, "video beside the audio")
            self.assertEqual(heard.formats, {(48000, 2)})
            freq, rms = heard.strongest_frequency()
            self.assertIsNotNone(freq)
            self.assertAlmostEqual(freq, 440, delta=440 * 0.02)
            self.assertGreater(rms, 0.1, "above silence")
            got, _, status = wp.http("GET", ep.base + location)
            status = json.loads(status)
            self.assertTrue(status["audio"])
            self.assertGreater(status["audioPacketsSent"], 100)

            # A viewer whose offer has no audio gets the video alone.
            pc2, r2, location2 = viewers.view(ep.base + "/whep")
            wp.wait_until(lambda: r2.frames >= 30, TIMEOUT, "the second viewer's video")
            got, _, status = wp.http("GET", ep.base + location2)
            self.assertFalse(json.loads(status)["audio"])
            before = heard.samples
            wp.wait_until(lambda: heard.samples > before, TIMEOUT, "the first still hears")
        self.assertEqual(ep.code, 0, ep.err)

    def test_no_audio_or_no_microphone_declines_the_offered_audio(self):
        aiortc = wp.setup_aiortc()
        usage = subprocess.run([TOOL, "--help"], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(usage.returncode, 0)
        self.assertIn(b"--no-audio", usage.stdout)
        for name, microphone, args in [
            ("--no-audio", "sine", ["--no-audio"]),
            ("no microphone", None, []),
        ]:
            with self.subTest(name):
                with Endpoint(microphone=microphone, args=args) as ep, \
                        wp.Viewers(aiortc) as viewers:
                    audio = {}
                    pc, r, location = viewers.view(ep.base + "/whep", audio=audio)
                    wp.wait_until(lambda: r.frames >= 30, TIMEOUT, "video")
                    section = audio_section(audio["answer"])
                    self.assertIsNotNone(section, "an answer keeps the offer's sections")
                    self.assertTrue(declined(section), section)
                    self.assertNotIn("r", audio, "no audio track")
                    got, _, status = wp.http("GET", ep.base + location)
                    self.assertFalse(json.loads(status)["audio"])
                self.assertEqual(ep.code, 0, ep.err)
                self.assertNotIn("microphone", ep.err)

    def test_two_chromium_viewers_then_a_late_joiner(self):
        with Endpoint() as ep, contextlib.ExitStack() as browsers:
            viewers = [browsers.enter_context(Browser(ep.base + "/")) for _ in range(2)]
            for v in viewers:
                check_plays(self, v)
            late = browsers.enter_context(Browser(ep.base + "/"))
            viewers.append(late)
            s = late.wait(lambda s: s["firstFrameMs"] is not None and s["answeredMs"] is not None)
            if REALTIME:
                self.assertLessEqual(
                    s["firstFrameMs"] - s["answeredMs"], 1000, "first frame after the answer: %s" % s
                )
            # The first two still play while the third watches.
            for v in viewers:
                check_plays(self, v, seconds=2)
        self.assertEqual(ep.code, 0)
        self.assertEqual(ep.out.count("joined"), 3)

    def test_a_closed_tab_ends_its_session(self):
        with Endpoint() as ep:
            with Browser(ep.base + "/") as b:
                first = b.wait(lambda s: s["framesDecoded"] > 0)
                self.assertIsNotNone(first)
            deadline = time.monotonic() + 40
            out = b""
            while time.monotonic() < deadline:
                line = wp.read_line(ep.proc.stdout, deadline)
                if line is None:
                    break
                out += line
                if b"left" in line:
                    break
        self.assertIn(b"left", out, "the session of a closed tab was not ended")
        self.assertEqual(ep.code, 0)

    def test_aiortc_views_and_bad_input_leaves_it_playing(self):
        aiortc = wp.setup_aiortc()
        with Endpoint() as ep, wp.Viewers(aiortc) as viewers:
            pc, r, location = viewers.view(ep.base + "/whep")
            self.assertIsNotNone(r, "aiortc got no track")
            self.assertTrue(location.startswith("/whep/"), location)
            wp.wait_until(lambda: r.frames >= 30, TIMEOUT, "aiortc decodes frames")
            self.assertEqual(r.sizes, {(640, 480)})

            sdp = {"Content-Type": "application/sdp"}
            cases = [
                ("garbage", b"hello", sdp, 400, "session description"),
                ("version only", b"v=0\r\n", sdp, 400, "no media"),
                ("no video", NO_VIDEO.encode(), sdp, 400, "no video"),
                ("no H.264", NO_H264.encode(), sdp, 400, "no H.264"),
                ("H.264 mode 0 only", H264_MODE_0_ONLY.encode(), sdp, 400, "packetization-mode=1"),
                ("over 64 KiB", b"v=0\r\n" + b"a=x\r\n" * 14000, sdp, 413, "larger than"),
                ("not SDP", b"{}", {"Content-Type": "application/json"}, 415, "application/sdp"),
            ]
            for name, body, headers, status, text in cases:
                with self.subTest(name):
                    got, _, reply = wp.http("POST", ep.base + "/whep", body, headers)
                    self.assertEqual(got, status, reply)
                    self.assertIn(text, reply.decode())
            got, _, reply = wp.http("DELETE", ep.base + "/whep/0123456789abcdef")
            self.assertEqual(got, 404)
            self.assertIn("no such session", reply.decode())
            got, headers, _ = wp.http("OPTIONS", ep.base + "/whep")
            self.assertEqual(got, 204)
            self.assertEqual(headers.get("Access-Control-Allow-Origin"), ep.base)
            self.assertIn("POST", headers.get("Access-Control-Allow-Methods", ""))

            before = r.frames
            wp.wait_until(lambda: r.frames >= before + 30, TIMEOUT, "aiortc still decodes")
            got, _, status = wp.http("GET", ep.base + location)
            self.assertEqual(got, 200)
            self.assertEqual(json.loads(status)["state"], "connected")

            got, _, _ = wp.http("DELETE", ep.base + location)
            self.assertEqual(got, 200)
            got, _, _ = wp.http("GET", ep.base + location)
            self.assertEqual(got, 404, "the session is gone after DELETE")
        self.assertEqual(ep.code, 0, ep.err)
        self.assertIn("left", ep.out)

    def test_a_picture_loss_indication_brings_a_key_frame(self):
        # Key frames come every 60 frames (2 s) on their own; a PLI sent just after one must bring
        # the next long before that.
        aiortc = wp.setup_aiortc()
        with Endpoint() as ep, wp.Viewers(aiortc) as viewers:
            pc, r, _ = viewers.view(ep.base + "/whep")
            wp.wait_until(lambda: len(r.key_frames) >= 2, TIMEOUT, "two key frames")
            receiver = pc.getReceivers()[0]
            ssrc = next(iter(receiver._RTCRtpReceiver__active_ssrc))
            for attempt in range(3):
                seen = len(r.key_frames)
                wp.wait_until(lambda: len(r.key_frames) > seen, TIMEOUT, "a key frame")
                time.sleep(0.3)
                asked = time.monotonic()
                count = len(r.key_frames)
                viewers.run(receiver._send_rtcp_pli(ssrc))
                wp.wait_until(lambda: len(r.key_frames) > count, TIMEOUT, "a key frame after PLI")
                if REALTIME:
                    self.assertLess(r.key_frames[count] - asked, 0.8, "attempt %d" % attempt)
        self.assertEqual(ep.code, 0, ep.err)

    def test_ctrl_c_ends_every_session_and_exits_0(self):
        aiortc = wp.setup_aiortc()
        with Endpoint() as ep, wp.Viewers(aiortc) as viewers:
            for _ in range(2):
                pc, r, _ = viewers.view(ep.base + "/whep")
                wp.wait_until(lambda: r is not None and r.frames >= 10, TIMEOUT, "frames")
            code, out, err = ep.stop()
            self.assertEqual(code, 0, err)
            self.assertEqual(out.count("left"), 2)

    def test_an_offer_after_the_camera_is_gone_is_refused(self):
        aiortc = wp.setup_aiortc()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "frames.i420")
            with open(path, "wb") as f:
                f.write(bytes(640 * 480 * 3 // 2) * 15)
            with Endpoint("file:I420:640x480:30:" + path) as ep, wp.Viewers(aiortc) as viewers:
                time.sleep(1.5)  # 15 frames at 30 per second: the stream has ended
                with self.assertRaises(AssertionError) as ctx:
                    viewers.view(ep.base + "/whep")
                self.assertIn("503", str(ctx.exception))
                self.assertIn("camera is gone", str(ctx.exception))
            self.assertEqual(ep.code, 0, ep.err)


if __name__ == "__main__":
    program.main(tool=TOOL, private_network=True)
