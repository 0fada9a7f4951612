#!/usr/bin/env python3
"""End-to-end tests of `lumora-rtp`: the built program sends the virtual camera over RTP to a
loopback UDP port, and ffmpeg (or a plain socket) receives it there.

    LUMORA_RTP=build/tools/lumora-rtp/lumora-rtp python3 tests/lumora_rtp_test.py [Test.test_x ...]

Exit status 77 when every test run was skipped (CTest reports that as skipped).
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program  # noqa: E402
from program import TIMEOUT  # noqa: E402
from rtp_sender import TOOL, Sender, SenderTest, free_ports, udp_port_bound  # noqa: E402

WIDTH, HEIGHT = 640, 480


def env_with(camera):
    return program.env(LUMORA_VIRTUAL_CAMERA=camera)


class LumoraRTPTest(SenderTest):
    def test_usage_and_bad_addresses(self):
        for args in ([], ["127.0.0.1:5004"], ["127.0.0.1:5004", "a.sdp", "extra"]):
            p = subprocess.run([TOOL] + args, capture_output=True, cwd=self.dir, timeout=TIMEOUT)
            self.assertEqual(p.returncode, 2, args)
            self.assertIn(b"usage: ", p.stderr)
            self.assertIn(b"<host:port> <file.sdp>", p.stderr)
        for address in ("127.0.0.1", "127.0.0.1:0", "[::1]5004"):
            p = subprocess.run([TOOL, address, "a.sdp"], capture_output=True, cwd=self.dir,
                               env=env_with("1"), timeout=TIMEOUT)
            self.assertEqual(p.returncode, 2, address)
            self.assertIn(address.encode(), p.stderr)
            self.assertFalse(os.path.exists(self.path("a.sdp")), "nothing written for " + address)

    def test_help_version_and_options(self):
        for flag in ("-h", "--help"):
            p = subprocess.run([TOOL, flag], capture_output=True, cwd=self.dir, timeout=TIMEOUT)
            self.assertEqual((p.returncode, p.stderr), (0, b""), flag)
            self.assertIn(b"<host:port> <file.sdp>", p.stdout)
        p = subprocess.run([TOOL, "--version"], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0)
        self.assertRegex(p.stdout.decode(), r"^lumora-rtp \(lumora\) \d+\.\d+\.\d+\n$")
        for args in (["-x", "a.sdp"], ["127.0.0.1:5004", "-o"], ["127.0.0.1:5004", "--help"]):
            p = subprocess.run([TOOL] + args, capture_output=True, cwd=self.dir,
                               env=env_with("1"), timeout=TIMEOUT)
            self.assertEqual(p.returncode, 2, args)
            self.assertIn(b"unknown option", p.stderr)
        self.assertEqual(os.listdir(self.dir), [])

    def test_ctrl_c_while_the_camera_sends_nothing(self):
        # The camera plays a FIFO that is held open. First nothing is written: the description is
        # there before any frame, and Ctrl+C ends the program. Then a few frames and nothing more:
        # sending has started, and one Ctrl+C still ends it promptly.
        for frames, want in ((0, "interrupted before sending"),
                             (5, "interrupted while no frame came from the camera: "
                                 "stopping at once")):
            with self.subTest(frames=frames):
                fifo = self.path("camera%d.fifo" % frames)
                os.mkfifo(fifo)
                sdp = self.path("s%d.sdp" % frames)
                sender = Sender(["127.0.0.1:%d" % free_ports(2), sdp],
                                env_with("file:YUY2:640x480:30:" + fifo), self.dir)
                self.addCleanup(lambda: sender.proc.poll() is None and sender.proc.kill())
                writer = program.open_fifo_writer(fifo, sender.proc)
                self.addCleanup(os.close, writer)
                if frames:
                    os.set_blocking(writer, True)
                    for _ in range(frames):
                        os.write(writer, bytes((0x80, 0x10)) * (WIDTH * HEIGHT))
                    sender.wait_for_sending()
                time.sleep(0.5)  # into a read that gets nothing
                with open(sdp, "rb") as f:
                    self.assertIn(b"a=rtpmap:102 H264/90000\r\n", f.read())
                sent = time.monotonic()
                sender.proc.send_signal(signal.SIGINT)
                try:
                    status, _, _, err = sender.finish()
                except AssertionError as e:
                    self.fail("Ctrl+C ignored while the camera sends nothing: %s" % e)
                self.assertLess(time.monotonic() - sent, 10)
                self.assertEqual(status, 2)
                self.assertEqual(err.decode().rstrip("\n").split("\n")[-1], want)

    def test_failed_messages_end_with_status_2_after_the_stream(self):
        n = 10
        with open(self.path("frames.yuy2"), "wb") as f:
            f.write(bytes((0x80, 0x10)) * (WIDTH * HEIGHT) * n)
        camera = env_with("file:YUY2:%dx%d:0:%s" % (WIDTH, HEIGHT, self.path("frames.yuy2")))
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.bind(("127.0.0.1", 0))
        for kind, want, open_stdout in program.failing_stdouts():
            with self.subTest(kind=kind):
                with open_stdout() as stdout:
                    p = subprocess.run([TOOL, "127.0.0.1:%d" % rx.getsockname()[1], "s.sdp"],
                                       env=camera, cwd=self.dir, stdout=stdout,
                                       stderr=subprocess.PIPE, timeout=TIMEOUT)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(p.stderr.decode().rstrip("\n").split("\n")[-1],
                                 "write standard output: " + want)
                rx.settimeout(5)
                self.assertEqual(rx.recv(65536)[1] & 0x7F, 102, "no RTP packet sent")
                rx.settimeout(0.2)
                try:
                    while rx.recv(65536):
                        pass
                except socket.timeout:
                    pass

    def test_ffmpeg_decodes_what_is_sent_until_ctrl_c(self):
        if shutil.which("ffmpeg") is None:
            self.skipTest("no ffmpeg")
        port = free_ports(2)
        address = "127.0.0.1:%d" % port
        env = env_with("pattern:30")

        # A first run only for the session description, which the receiver must open before the
        # stream starts: the description depends on nothing but the address.
        first = Sender([address, "first.sdp"], env, self.dir)
        first.wait_for_sending()
        first.proc.send_signal(signal.SIGINT)
        status, frames, _, err = first.finish()
        self.assertEqual(status, 0, err)
        self.assertIsNotNone(frames)
        with open(self.path("first.sdp"), "rb") as f:
            sdp = f.read()
        self.assertIn(b"m=video %d RTP/AVP 102\r\n" % port, sdp)
        self.assertIn(b"a=rtpmap:102 H264/90000\r\n", sdp)
        self.assertIn(b"a=fmtp:102 ", sdp)

        # One decoding thread: frame threads hold frames back, and ffmpeg stopped by a signal
        # does not drain them.
        ffmpeg = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "repeat+level+warning",
             "-threads", "1", "-protocol_whitelist", "file,udp,rtp", "-i", self.path("first.sdp"),
             "-fps_mode", "passthrough", "-f", "framemd5", self.path("frames.md5")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: ffmpeg.poll() is None and ffmpeg.kill())
        deadline = time.monotonic() + TIMEOUT
        while not udp_port_bound(port):
            self.assertLess(time.monotonic(), deadline, "ffmpeg never listened")
            self.assertIsNone(ffmpeg.poll(), ffmpeg.stderr.read() if ffmpeg.poll() else "")
            time.sleep(0.05)

        second = Sender([address, "second.sdp"], env, self.dir)
        second.wait_for_sending()
        time.sleep(4)
        second.proc.send_signal(signal.SIGINT)
        status, frames, packets, err = second.finish()
        self.assertEqual(status, 0, err)
        self.assertGreaterEqual(frames, 60, "4 s at 30 frames/s")
        self.assertGreater(packets, frames)
        with open(self.path("second.sdp"), "rb") as f:
            self.assertEqual(f.read(), sdp)

        self.stop_ffmpeg(ffmpeg)
        with open(self.path("frames.md5")) as f:
            lines = f.read().splitlines()
        self.assertIn("#dimensions 0: %dx%d" % (WIDTH, HEIGHT), lines)
        decoded = sum(1 for l in lines if l and not l.startswith("#"))
        self.assertLessEqual(decoded, frames)
        self.assertGreaterEqual(decoded, 0.9 * frames, "decoded %d of %d" % (decoded, frames))

    def test_end_of_stream_ends_the_program(self):
        # A file camera of 40 frames: the stream ends by itself. Every frame that was sent arrives
        # as packets with consecutive sequence numbers, one timestamp per frame and the marker on
        # its last packet.
        n = 40
        frame = bytes((0x80, 0x10)) * (WIDTH * HEIGHT)
        with open(self.path("frames.yuy2"), "wb") as f:
            for i in range(n):
                f.write(bytes((16 + 4 * i, 128)) * (WIDTH * HEIGHT) if i % 2 else frame)
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(0.1)
        packets = []
        done = threading.Event()

        def receive():
            while True:
                try:
                    packets.append(rx.recv(65536))
                except socket.timeout:
                    if done.is_set():
                        return

        t = threading.Thread(target=receive)
        t.start()
        camera = "file:YUY2:%dx%d:30:%s" % (WIDTH, HEIGHT, self.path("frames.yuy2"))
        sender = Sender(["127.0.0.1:%d" % rx.getsockname()[1], "s.sdp"], env_with(camera),
                        self.dir)
        status, frames, sent, err = sender.finish()
        time.sleep(0.5)
        done.set()
        t.join()
        self.assertEqual(status, 0, err)
        self.assertGreater(frames, 0)
        self.assertLessEqual(frames, n)
        self.assertEqual(len(packets), sent)
        headers = [struct.unpack("!BBHII", p[:12]) for p in packets]
        for i, (vpxcc, mpt, seq, ts, ssrc) in enumerate(headers):
            self.assertEqual(vpxcc >> 6, 2)
            self.assertEqual(mpt & 0x7F, 102)
            self.assertEqual(ssrc, headers[0][4])
            self.assertLessEqual(len(packets[i]), 1200)
            if i:
                self.assertEqual(seq, (headers[i - 1][2] + 1) & 0xFFFF, "packet %d" % i)
                if headers[i - 1][1] & 0x80:
                    self.assertNotEqual(ts, headers[i - 1][3], "a new frame, a new timestamp")
                else:
                    self.assertEqual(ts, headers[i - 1][3], "one timestamp per frame")
        self.assertEqual(sum(1 for h in headers if h[1] & 0x80), frames)
        self.assertTrue(headers[-1][1] & 0x80)


if __name__ == "__main__":
    program.main()
