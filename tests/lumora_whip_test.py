#!/usr/bin/env python3
"""End-to-end tests of `lumora-whip`: it publishes the virtual camera and microphone to a WHIP
endpoint made of aiortc, which decodes what it receives.

    LUMORA_WHIP=build/tools/lumora-whip/lumora-whip python3 tests/lumora_whip_test.py [Test.test_x]

Each run re-executes itself in a network namespace of its own with only loopback up. Exit status
77 when every test run was skipped.
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program  # noqa: E402
import webrtc_peers as wp  # noqa: E402
from program import TIMEOUT, Program  # noqa: E402

TOOL = os.path.abspath(os.environ.get("LUMORA_WHIP", "build/tools/lumora-whip/lumora-whip"))


def env_with(**extra):
    env = program.env(LUMORA_VIRTUAL_CAMERA="pattern")
    env.pop("LUMORA_WHIP_TOKEN", None)
    env.update(extra)
    return env


def finish(publisher):
    """Waits for the end of `publisher`; (status, standard output and error as one text)."""
    code, out, err = publisher.finish()
    return code, out.decode(errors="replace") + err.decode(errors="replace")


class WHIPTest(unittest.TestCase):
    def test_aiortc_receives_and_decodes_until_ctrl_c_then_the_session_is_deleted(self):
        aiortc = wp.setup_aiortc()
        token = "s3cret-token-from-env"
        with wp.WhipEndpoint(aiortc, keep_numbers=True) as ep, Program(
            [TOOL, ep.url], env_with(LUMORA_WHIP_TOKEN=token, LUMORA_VIRTUAL_MICROPHONE="sine")
        ) as publisher:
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
            publisher.interrupt()
            code, output = finish(publisher)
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
                with wp.WhipEndpoint(aiortc) as ep, Program(
                    [TOOL, ep.url] + args, env_with(**extra)
                ) as publisher:
                    wp.wait_until(lambda: ep.receiver is not None, TIMEOUT, "a video track")
                    wp.wait_until(lambda: ep.receiver.frames >= 20, TIMEOUT, "decoded frames")
                    self.assertNotIn("m=audio", ep.offer)
                    self.assertIsNone(ep.audio)
                    publisher.interrupt()
                    code, output = finish(publisher)
                self.assertEqual(code, 0, output)
                self.assertNotIn("microphone", output)
        usage = subprocess.run([TOOL, "--help"], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(usage.returncode, 0)
        self.assertIn(b"--no-audio", usage.stdout)

    def test_a_refused_offer_fails_without_printing_the_token(self):
        aiortc = wp.setup_aiortc()
        token = "flag-token-never-shown"
        with wp.WhipEndpoint(aiortc, status=401) as ep:
            code, output = finish(
                Program([TOOL, ep.url, "--token", token], env_with(VORN_LOG_TRACE="all"))
            )
        self.assertEqual(code, 2, output)
        self.assertIn("HTTP 401", output)
        self.assertEqual(ep.authorizations, ["Bearer " + token])
        self.assertNotIn(token, output)

    def test_usage_errors(self):
        for args in ([], ["ftp://example/whip"], ["http://"], ["http://h/whip", "--bogus"]):
            with self.subTest(args=args):
                code, output = finish(Program([TOOL] + args, env_with()))
                self.assertEqual(code, 2, output)
                self.assertTrue(output.strip(), "an explanation")


if __name__ == "__main__":
    program.main(tool=TOOL, private_network=True)
