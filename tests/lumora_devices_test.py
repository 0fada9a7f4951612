#!/usr/bin/env python3
"""End-to-end tests of `lumora-devices` at its edges: options, an invalid camera configuration and
failed writes of the listing.

    LUMORA_DEVICES=build/tools/lumora-devices/lumora-devices python3 tests/lumora_devices_test.py
"""

import os
import re
import subprocess
import sys
import unittest

TOOL = os.path.abspath(
    os.environ.get("LUMORA_DEVICES", "build/tools/lumora-devices/lumora-devices"))
TIMEOUT = 30


def env_with(camera):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VORN_LOG_", "VORNS_LOG_"))}
    env["LUMORA_VIRTUAL_CAMERA"] = camera
    return env


def run(args, camera="1", stdout=subprocess.PIPE):
    p = subprocess.run([TOOL] + args, env=env_with(camera), stdout=stdout,
                       stderr=subprocess.PIPE, timeout=TIMEOUT)
    return p.returncode, p.stdout or b"", p.stderr


class LumoraDevicesTest(unittest.TestCase):

    def test_options(self):
        for flag in ("-h", "--help"):
            status, out, err = run([flag])
            self.assertEqual((status, err), (0, b""), flag)
            self.assertTrue(out.startswith(b"usage: "), out)
        status, out, _ = run(["--version"])
        self.assertEqual(status, 0)
        self.assertRegex(out.decode(), r"^lumora-devices \(lumora\) \d+\.\d+\.\d+\n$")
        for args in (["-x"], ["--help", "more"], ["list"]):
            status, out, err = run(args)
            self.assertEqual((status, out), (2, b""), args)
            self.assertIn(b"usage: ", err)

    def test_invalid_camera_configuration_fails(self):
        status, out, err = run([], camera="pattern:fast")
        self.assertEqual(status, 2)
        self.assertIn(b'LUMORA_VIRTUAL_CAMERA: invalid value "pattern:fast"', err)
        self.assertNotIn(b"lumora-virtual-camera", out)

    def test_failed_writes_end_with_status_2(self):
        cases = []
        if os.path.exists("/dev/full"):
            cases.append(("full device", "no space left on device"))
        cases.append(("closed pipe", "broken pipe"))
        for kind, want in cases:
            with self.subTest(kind=kind):
                if kind == "full device":
                    stdout = open("/dev/full", "wb")
                else:
                    r, w = os.pipe()
                    os.close(r)
                    stdout = os.fdopen(w, "wb")
                with stdout:
                    status, _, err = run([], stdout=stdout)
                self.assertEqual(status, 2, "status %d" % status)
                self.assertEqual(err.decode(), "write standard output: %s\n" % want)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
