#!/usr/bin/env python3
"""End-to-end tests of `lumora-whip`: it publishes the virtual camera and microphone to a WHIP
endpoint made of aiortc, which decodes what it receives.

    LUMORA_WHIP=build/tools/lumora-whip/lumora-whip python3 tests/lumora_whip_test.py [Test.test_x]

Each run re-executes itself in a network namespace of its own with only loopback up. Exit status
77 when every test run was skipped.
"""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrtc_peers as wp  # noqa: E402

TOOL = os.path.abspath(os.environ.get("LUMORA_WHIP", "build/tools/lumora-whip/lumora-whip"))
TIMEOUT = 30


def env_with(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VORN_LOG_", "VORNS_LOG_"))}
    env.pop("LUMORA_WHIP_TOKEN", None)
    env.pop("LUMORA_VIRTUAL_MICROPHONE", None)
    env["LUMORA_VIRTUAL_CAMERA"] = "pattern"
    env.update(extra)
    return env


def finish(proc):
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError("lumora-whip did not end")
    return proc.returncode, out.decode(errors="replace") + err.decode(errors="replace")


class WHIPTest(unittest.TestCase):
    def test_aiortc_receives_and_decodes_until_ctrl_c_then_the_session_is_deleted(self):
        aiortc = wp.setup_aiortc()
        loop = wp.AioLoop()
        ep = wp.WhipEndpoint(aiortc, loop, keep_numbers=True)
        token = "s3cret-token-from-env"
        proc = subprocess.Popen(
            [TOOL, ep.url],
            env=env_with(LUMORA_WHIP_TOKEN=token, LUMORA_VIRTUAL_MICROPHONE="sine"),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        try:
            wp.wait_until(lambda: ep.receiver is not None, TIMEOUT, "a track at the endpoint")
            wp.wait_until(lambda: ep.receiver.frames >= 60, TIMEOUT, "60 decoded frames")
            self.assertEqual(ep.receiver.sizes, {(640, 480)})
            numbers = [n for n, _ in ep.receiver.numbers if n is not None]
            self.assertGreater(len(numbers), 50, "the pattern's frame numbers read back")
            self.assertEqual(numbers, sorted(numbers), "frames arrive in order")
            # The microphone beside the camera: Opus of the virtual microphone's 440 Hz tone.
            self.assertIn("m=audio", ep.offer)
            self.assertRegex(ep.offer, r"a=rtpmap:111 (OPUS|opus)/48000/2")
            wp.wait_until(lambda: ep.audio is not None, TIMEOUT, "an audio track")
            wp.wait_until(lambda: ep.audio.samples >= 3 * 48000, TIMEOUT, "3 s of audio")
            self.assertEqual(ep.audio.formats, {(48000, 2)})
            freq, rms = ep.audio.strongest_frequency()
            self.assertIsNotNone(freq)
            self.assertAlmostEqual(freq, 440, delta=440 * 0.02)
            self.assertGreater(rms, 0.1, "above silence")
            proc.send_signal(signal.SIGINT)
            code, output = finish(proc)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            ep.close()
            loop.close()
        self.assertEqual(code, 0, output)
        self.assertTrue(ep.deleted.is_set(), "the session was not deleted")
        self.assertEqual(set(ep.authorizations), {"Bearer " + token})
        self.assertNotIn(token, output, "the token is never printed")

    def test_no_audio_or_no_microphone_offers_video_alone(self):
        aiortc = wp.setup_aiortc()
        for name, extra, args in [
            ("--no-audio", {"LUMORA_VIRTUAL_MICROPHONE": "sine"}, ["--no-audio"]),
            ("no microphone", {}, []),
        ]:
            with self.subTest(name):
                loop = wp.AioLoop()
                ep = wp.WhipEndpoint(aiortc, loop)
                proc = subprocess.Popen(
                    [TOOL, ep.url] + args,
                    env=env_with(**extra),
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                )
                try:
                    wp.wait_until(lambda: ep.receiver is not None, TIMEOUT, "a video track")
                    wp.wait_until(lambda: ep.receiver.frames >= 20, TIMEOUT, "decoded frames")
                    self.assertNotIn("m=audio", ep.offer)
                    self.assertIsNone(ep.audio)
                    proc.send_signal(signal.SIGINT)
                    code, output = finish(proc)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    ep.close()
                    loop.close()
                self.assertEqual(code, 0, output)
                self.assertNotIn("microphone", output)
        usage = subprocess.run([TOOL, "--help"], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(usage.returncode, 0)
        self.assertIn(b"--no-audio", usage.stdout)

    def test_a_refused_offer_fails_without_printing_the_token(self):
        aiortc = wp.setup_aiortc()
        loop = wp.AioLoop()
        ep = wp.WhipEndpoint(aiortc, loop, status=401)
        token = "flag-token-never-shown"
        try:
            proc = subprocess.Popen(
                [TOOL, ep.url, "--token", token],
                env=env_with(VORN_LOG_TRACE="all"),
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
            code, output = finish(proc)
        finally:
            ep.close()
            loop.close()
        self.assertEqual(code, 2, output)
        self.assertIn("HTTP 401", output)
        self.assertEqual(ep.authorizations, ["Bearer " + token])
        self.assertNotIn(token, output)

    def test_usage_errors(self):
        for args in ([], ["ftp://example/whip"], ["http://"], ["http://h/whip", "--bogus"]):
            with self.subTest(args=args):
                code, output = finish(
                    subprocess.Popen(
                        [TOOL] + args, env=env_with(), stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                    )
                )
                self.assertEqual(code, 2, output)
                self.assertTrue(output.strip(), "an explanation")


if __name__ == "__main__":
    wp.enter_private_network()
    if not os.path.exists(TOOL):
        print("lumora-whip is not built: " + TOOL, file=sys.stderr)
        sys.exit(wp.SKIP)
    result = unittest.main(exit=False, verbosity=2).result
    if result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(wp.SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)
