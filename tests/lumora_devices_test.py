#!/usr/bin/env python3
"""End-to-end tests of `lumora-devices` at its edges: options, an invalid camera configuration and
failed writes of the listing.

    LUMORA_DEVICES=build/tools/lumora-devices/lumora-devices python3 tests/lumora_devices_test.py
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program  # noqa: E402

TOOL = os.path.abspath(
    os.environ.get("LUMORA_DEVICES", "build/tools/lumora-devices/lumora-devices"))


def run(args, camera="1", stdout=subprocess.PIPE):
    """(status, standard output, standard error) of one listing with `camera` as the virtual
    camera."""
    return program.Program([TOOL] + args, program.env(LUMORA_VIRTUAL_CAMERA=camera),
                           stdout=stdout).finish()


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
        for kind, want, open_stdout in program.failing_stdouts():
            with self.subTest(kind=kind):
                with open_stdout() as stdout:
                    status, _, err = run([], stdout=stdout)
                self.assertEqual(status, 2, "status %d" % status)
                self.assertEqual(err.decode(), "write standard output: %s\n" % want)


if __name__ == "__main__":
    program.main()
