#!/usr/bin/env python3
"""End-to-end tests of the recorder `archive`: the built program is run for real against the
virtual camera, and what it writes is checked with ffprobe and ffmpeg.

    ARCHIVE=build/examples/archive/archive python3 tests/archive_test.py [ArchiveTest.test_x ...]

Exit status 77 when every test run was skipped (CTest reports that as skipped).
"""

import glob
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program  # noqa: E402
from program import TIMEOUT, Program, env as base_env  # noqa: E402

ARCHIVE = os.path.abspath(
    os.environ.get("ARCHIVE", "build/examples/archive/archive"))
RECORDING = b"Recording... Press Ctrl+c to stop\n"
WIDTH, HEIGHT = 640, 480
YUY2_FRAME = WIDTH * HEIGHT * 2
# Off for builds too slow to encode in real time (ThreadSanitizer): frame counts, duration and bit
# rate are then not checked.
REALTIME = os.environ.get("ARCHIVE_REALTIME", "1") != "0"


def flat_yuy2(level):
    """A YUY2 frame of one grey level, so that the frame can be told from its decoded mean."""
    return bytes((level, 128)) * (WIDTH * HEIGHT)


def level_of(index):
    return 16 + 5 * index


class Run(Program):
    """One run of the recorder with its output collected; `argv0` is the name it is told."""

    def __init__(self, args, env, cwd, argv0=None, **kw):
        super().__init__([argv0 or ARCHIVE] + args, env, cwd, executable=ARCHIVE, **kw)

    def wait_for_recording(self):
        """Reads standard output until the recording message; the time it was seen."""
        return self.wait_for(RECORDING)


def ffprobe_json(path, *args):
    res = subprocess.run(["ffprobe", "-v", "error", "-of", "json", *args, path],
                         capture_output=True, timeout=TIMEOUT, check=True)
    return json.loads(res.stdout)


def decode_errors(path):
    """What ffmpeg reports while decoding the whole file; empty when it decodes cleanly."""
    res = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                         capture_output=True, timeout=TIMEOUT)
    return res.stderr.decode(errors="replace") + ("" if res.returncode == 0 else
                                                  "ffmpeg status %d" % res.returncode)


def nal_types(data):
    """The NAL unit types of an Annex B byte stream, in order."""
    return [data[m.end()] & 0x1F for m in re.finditer(b"\x00\x00\x01", data) if m.end() < len(data)]


def decoded_levels(path):
    """The mean luma of every decoded frame, in order."""
    res = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "rawvideo",
                          "-pix_fmt", "yuv420p", "-"], capture_output=True, timeout=TIMEOUT,
                         check=True)
    luma = WIDTH * HEIGHT
    frame = luma * 3 // 2
    return [sum(res.stdout[i:i + luma]) / luma for i in range(0, len(res.stdout), frame)]


def error_line(stderr):
    """The last line of standard error: the program's own report (x264 writes its notes before)."""
    lines = stderr.decode(errors="replace").rstrip("\n").split("\n")
    return lines[-1]


class ArchiveTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="archive-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def record(self, seconds, out="out.h264", env=None, **kw):
        """Records the pattern camera for about `seconds`, then SIGINT; (status, stdout, stderr,
        time between the recording message and the signal)."""
        run = Run([self.path(out)], env or base_env(LUMORA_VIRTUAL_CAMERA="1"), self.dir, **kw)
        started = run.wait_for_recording()
        time.sleep(seconds)
        recorded = run.interrupt() - started
        status, stdout, stderr = run.finish()
        return status, stdout, stderr, recorded

    def assert_recorded(self, status, stdout, out="out.h264"):
        self.assertEqual(status, 0, stdout)
        self.assertEqual(stdout, RECORDING + b"Your video has been recorded to %s\n" %
                         self.path(out).encode())

    def assert_two_runs_equal(self, name, camera):
        """Records `camera` twice, into NAME-0.h264 and NAME-1.h264, and checks that both runs
        wrote the same bytes. Returns the second file's name."""
        outputs = []
        for run_index in range(2):
            out = "%s-%d.h264" % (name, run_index)
            env = base_env(LUMORA_VIRTUAL_CAMERA=camera)
            status, stdout, stderr = Run([self.path(out)], env, self.dir).finish()
            self.assert_recorded(status, stdout, out)
            with open(self.path(out), "rb") as f:
                outputs.append(f.read())
        self.assertEqual(outputs[0], outputs[1], "two runs differ")
        return out

    def test_usage(self):
        for args in ([], [self.path("a.h264"), self.path("b.h264")]):
            with self.subTest(args=args):
                run = Run(args, base_env(LUMORA_VIRTUAL_CAMERA="1"), self.dir, argv0="rec-prog")
                status, stdout, stderr = run.finish()
                self.assertEqual(status, 0)
                self.assertEqual(stdout, b"usage: rec-prog <path/to/file.h264>\n")
                self.assertEqual(stderr, b"")
                self.assertEqual(os.listdir(self.dir), [])

    def test_help_version_and_options(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                status, stdout, stderr = Run([flag], base_env(), self.dir, argv0="rec").finish()
                self.assertEqual(status, 0)
                self.assertTrue(stdout.startswith(b"usage: rec <path/to/file.h264>\n"), stdout)
                self.assertEqual(stderr, b"")
        status, stdout, stderr = Run(["--version"], base_env(), self.dir).finish()
        self.assertEqual(status, 0)
        self.assertRegex(stdout.decode(), r"^archive \(lumora\) \d+\.\d+\.\d+\n$")
        # An argument that begins with '-' is never the output path.
        for arg in ("-x", "--out", "-"):
            with self.subTest(arg=arg):
                run = Run([arg], base_env(LUMORA_VIRTUAL_CAMERA="1"), self.dir, argv0="rec")
                status, stdout, stderr = run.finish()
                self.assertEqual(status, 2)
                self.assertEqual(stdout, b"")
                self.assertIn(b"unknown option %s (write ./%s " % (arg.encode(), arg.encode()),
                              stderr)
        self.assertEqual(os.listdir(self.dir), [])

    def test_failed_messages_end_with_status_2_after_a_whole_recording(self):
        # Standard output on a full device, then on a pipe whose reader is gone: the recording
        # goes on until Ctrl+C and is closed properly, then the failure is reported.
        for kind, reason, open_stdout in program.failing_stdouts():
            with self.subTest(kind=kind):
                out = self.path(kind.replace(" ", "-") + ".h264")
                stdout = open_stdout()
                run = Run([out], base_env(LUMORA_VIRTUAL_CAMERA="1"), self.dir, stdout=stdout)
                stdout.close()
                deadline = time.monotonic() + TIMEOUT
                while not os.path.exists(out) or os.path.getsize(out) < 20000:
                    self.assertIsNone(run.proc.poll(), "ended before recording")
                    self.assertLess(time.monotonic(), deadline, "nothing recorded")
                    time.sleep(0.05)
                run.interrupt()
                status, _, stderr = run.finish()
                self.assertEqual(status, 2, stderr)
                self.assertEqual(error_line(stderr), "write standard output: " + reason)
                self.assertEqual(decode_errors(out), "")
                frames = int(ffprobe_json(out, "-count_frames", "-show_streams")["streams"][0]
                             ["nb_read_frames"])
                self.assertGreater(frames, 0)

    def test_record_three_seconds(self):
        status, stdout, stderr, recorded = self.record(3, umask=0o002)
        self.assert_recorded(status, stdout)
        self.assertNotIn(b"frame=", stderr, "progress line without a terminal")
        out = self.path("out.h264")
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o664)  # 0666 less the umask

        with open(out, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\x00\x00\x00\x01"), data[:8])
        types = nal_types(data)
        first_slice = next(i for i, t in enumerate(types) if 1 <= t <= 5)
        self.assertEqual(types[first_slice], 5, "first picture is not an IDR picture")
        self.assertIn(7, types[:first_slice])
        self.assertIn(8, types[:first_slice])
        self.assertLess(types.index(7), types.index(8))

        stream = ffprobe_json(out, "-count_frames", "-show_streams")["streams"][0]
        self.assertEqual(stream["codec_name"], "h264")
        self.assertEqual(stream["profile"], "High")
        self.assertEqual((stream["width"], stream["height"]), (640, 480))
        frames = int(stream["nb_read_frames"])
        num, den = map(int, stream["r_frame_rate"].split("/"))
        fps = num / den
        if REALTIME:
            self.assertLess(abs(frames - 30 * recorded), max(6, 0.1 * 30 * recorded),
                            "%d frames in %.2f s" % (frames, recorded))
            duration = frames / fps
            self.assertLess(abs(duration - recorded), 0.15 * recorded,
                            "%d frames at %s frames per second in %.2f s" %
                            (frames, stream["r_frame_rate"], recorded))
            bitrate = len(data) * 8 / duration
            self.assertLess(abs(bitrate - 1e6), 0.25e6, "%.0f bit/s" % bitrate)

        keys = [f["key_frame"] for f in
                ffprobe_json(out, "-show_frames", "-show_entries", "frame=key_frame")["frames"]]
        self.assertEqual(len(keys), frames)
        self.assertEqual(keys[0], 1)
        key_at = [i for i, k in enumerate(keys) if k] + [len(keys)]
        self.assertLessEqual(max(b - a for a, b in zip(key_at, key_at[1:])), 60, key_at)
        self.assertGreaterEqual(len(key_at), 2 + frames // 61)

        self.assertEqual(decode_errors(out), "")

    def test_existing_file_is_truncated(self):
        out = self.path("out.h264")
        junk = b"\xab" * (4 << 20)
        with open(out, "wb") as f:
            f.write(junk)
        status, stdout, _, _ = self.record(0)
        self.assert_recorded(status, stdout)
        with open(out, "rb") as f:
            data = f.read()
        self.assertLess(len(data), len(junk))
        self.assertTrue(data.startswith(b"\x00\x00\x00\x01"), data[:8])
        self.assertNotIn(b"\xab" * 64, data)
        self.assertEqual(decode_errors(out), "")

    def test_missing_directory(self):
        out = self.path("missing/out.h264")
        run = Run([out], base_env(LUMORA_VIRTUAL_CAMERA="1"), self.dir)
        status, stdout, stderr = run.finish()
        self.assertEqual(status, 2)
        self.assertEqual(stdout, b"")
        self.assertEqual(error_line(stderr), "open %s: no such file or directory" % out)
        self.assertEqual(os.listdir(self.dir), [])

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_write_error(self):
        run = Run(["/dev/full"], base_env(LUMORA_VIRTUAL_CAMERA="1"), self.dir)
        status, stdout, stderr = run.finish()
        self.assertEqual(status, 2)
        self.assertEqual(stdout, RECORDING)
        self.assertEqual(error_line(stderr), "write /dev/full: no space left on device")

    def test_no_camera(self):
        if glob.glob("/dev/video*"):
            self.skipTest("this machine has video devices")
        run = Run([self.path("out.h264")], base_env(), self.dir)
        status, stdout, stderr = run.finish()
        self.assertEqual(status, 2)
        self.assertEqual(stdout, b"")
        self.assertEqual(stderr, b"failed to find the best driver that fits the constraints\n")
        self.assertEqual(os.listdir(self.dir), [])

    def test_sigint_before_first_frame(self):
        # The camera plays a FIFO that gets frames only after the signal. Standard output is a
        # full pipe, so the program blocks in the selection dump (after it took over SIGINT and
        # before any frame is read) until the signal has been sent.
        fifo = self.path("camera.fifo")
        os.mkfifo(fifo)
        out = self.path("out.h264")
        r, w = os.pipe()
        os.set_blocking(w, False)
        prefill = 0
        try:
            while True:
                prefill += os.write(w, b"." * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(w, True)
        env = base_env(LUMORA_VIRTUAL_CAMERA="file:YUY2:640x480:0:" + fifo, VORN_LOG_DEBUG="lumora")
        run = Run([out], env, self.dir, stdout=w)
        os.close(w)

        deadline = time.monotonic() + TIMEOUT
        while not self.catches_sigint(run.proc.pid):
            self.assertIsNone(run.proc.poll(), "program ended early")
            self.assertLess(time.monotonic(), deadline, "SIGINT never caught")
            time.sleep(0.01)
        run.interrupt()
        time.sleep(1)  # for the signal to reach the queue

        stdout = []
        reader = threading.Thread(target=lambda: stdout.append(self.read_all(r)))
        reader.start()
        feeder = threading.Thread(target=self.feed_fifo, args=(fifo, run.proc, 10), daemon=True)
        feeder.start()
        status, _, stderr = run.finish()
        reader.join(TIMEOUT)
        os.close(r)
        printed = stdout[0][prefill:]
        self.assertEqual(status, 2, stderr)
        self.assertEqual(error_line(stderr), "EOF")
        self.assertIn(b"Best Fit", printed)
        self.assertNotIn(b"Recording", printed)
        self.assertFalse(os.path.exists(out))

    def test_second_sigint_while_camera_sends_nothing(self):
        # The camera's FIFO is held open and never written: the program waits in its first read,
        # where the stop check cannot come. A second SIGINT a while after the first ends it.
        fifo = self.path("camera.fifo")
        os.mkfifo(fifo)
        out = self.path("out.h264")
        env = base_env(LUMORA_VIRTUAL_CAMERA="file:YUY2:640x480:30:" + fifo)
        run = Run([out], env, self.dir)
        writer = program.open_fifo_writer(fifo, run.proc)
        self.addCleanup(os.close, writer)
        time.sleep(0.5)  # into the first read
        run.interrupt()
        time.sleep(1.5)
        self.assertIsNone(run.proc.poll(), "the first SIGINT ended the program")
        sent = run.interrupt()
        status, stdout, stderr = run.finish()
        self.assertLess(time.monotonic() - sent, 10)
        self.assertEqual(status, 2)
        self.assertEqual(stdout, b"")
        self.assertEqual(error_line(stderr),
                         "interrupted again while no frame came from the camera: stopping at once")
        self.assertFalse(os.path.exists(out))

    @staticmethod
    def catches_sigint(pid):
        with open("/proc/%d/status" % pid) as f:
            caught = next(line for line in f if line.startswith("SigCgt:")).split()[1]
        return int(caught, 16) & (1 << (signal.SIGINT - 1)) != 0

    @staticmethod
    def read_all(fd):
        data = b""
        while chunk := os.read(fd, 65536):
            data += chunk
        return data

    @staticmethod
    def feed_fifo(fifo, proc, frames):
        """Writes frames into the FIFO once the program has opened it, if it ever does."""
        while proc.poll() is None:
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:  # no reader yet
                time.sleep(0.01)
        else:
            return
        os.set_blocking(fd, True)
        try:
            for i in range(frames):
                os.write(fd, flat_yuy2(level_of(i)))
        except OSError:
            pass
        os.close(fd)

    @staticmethod
    def read_tty(fd):
        """Everything the other side writes until it is closed."""
        data = b""
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO once the other side is gone
                return data
            if not chunk:
                return data
            data += chunk

    def test_debug_dump(self):
        status, stdout, _, _ = self.record(0, env=base_env(LUMORA_VIRTUAL_CAMERA="1",
                                                           VORN_LOG_DEBUG="lumora"))
        self.assertEqual(status, 0)
        text = stdout.decode()
        self.assertRegex(text, r"^lumora DEBUG: \d\d:\d\d:\d\d\.\d{6} [\w.]+:\d+: \n"
                               r"============ Found Properties ============\n")
        self.assertIn("=============== Constraints ==============\n\nDeviceID: any\n"
                      "VideoConstraints:\n  Width: 640 (ideal)\n  Height: 480 (ideal)\n", text)
        best = text.split("================ Best Fit ================\n\n", 1)
        self.assertEqual(len(best), 2, text)
        self.assertRegex(best[1], r"^DeviceID: [0-9a-f-]{36}\nVideo:\n  Width: 640\n  Height: 480\n"
                                  r"  FrameRate: 30\n  FrameFormat: YUY2\n")
        self.assertTrue(text.endswith("Recording... Press Ctrl+c to stop\n"
                                      "Your video has been recorded to %s\n" %
                                      self.path("out.h264")))

    def test_camera_ends_mid_recording(self):
        # The camera plays raw frames and ends with its input; every frame it delivered must be
        # in the file, in order, including the last one.
        for kind, frames in (("truncated file", 40), ("fifo closed early", 25)):
            with self.subTest(kind=kind):
                source = self.path("camera-" + kind.split()[0])
                out = "out-%s.h264" % kind.split()[0]
                env = base_env(LUMORA_VIRTUAL_CAMERA="file:YUY2:640x480:0:" + source)
                if kind == "truncated file":
                    with open(source, "wb") as f:
                        for i in range(frames):
                            f.write(flat_yuy2(level_of(i)))
                        f.write(flat_yuy2(250)[:YUY2_FRAME // 2])  # half a frame: dropped
                    run = Run([self.path(out)], env, self.dir)
                else:
                    os.mkfifo(source)
                    run = Run([self.path(out)], env, self.dir)
                    threading.Thread(target=self.feed_fifo, args=(source, run.proc, frames),
                                     daemon=True).start()
                status, stdout, stderr = run.finish()
                self.assert_recorded(status, stdout, out)
                self.assertEqual(decode_errors(self.path(out)), "")
                levels = decoded_levels(self.path(out))
                indexes = [round((m - 16) / 5) for m in levels]
                self.assertEqual(indexes, list(range(frames)), levels)

    def test_camera_fails_before_first_frame(self):
        # A directory as the camera's input: refused when the capture starts, naming it.
        os.mkdir(self.path("input"))
        env = base_env(LUMORA_VIRTUAL_CAMERA="file:YUY2:640x480:30:" + self.path("input"))
        run = Run([self.path("out.h264")], env, self.dir)
        status, stdout, stderr = run.finish()
        self.assertEqual(status, 2)
        self.assertEqual(stdout, b"")
        self.assertEqual(error_line(stderr),
                         "Failed to init device: " + self.path("input") + ": is a directory")
        self.assertFalse(os.path.exists(self.path("out.h264")))

    def test_frame_too_large_for_h264(self):
        # 16384x2192 is 140288 macroblocks, one row more than the largest H.264 level allows. The
        # encoder refuses it before x264 sees it, and nothing is recorded.
        env = base_env(LUMORA_VIRTUAL_CAMERA="file:I420:16384x2192:0:/dev/zero")
        status, stdout, stderr = Run([self.path("out.h264")], env, self.dir).finish()
        self.assertEqual(status, 2)
        self.assertEqual(stdout, b"")
        self.assertEqual(error_line(stderr),
                         "H264: cannot encode frames of 16384x2192: 140288 macroblocks, more than "
                         "the 139264 of the largest H.264 level")
        self.assertFalse(os.path.exists(self.path("out.h264")))

    def test_mjpeg_file_camera(self):
        # Concatenated JPEGs as ffmpeg writes them, at 1280x720, unpaced and declaring 30 fps:
        # every picture is in the file and the stream says 30/1.
        clip = self.path("clip.mjpeg")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=size=1280x720:rate=30", "-frames:v", "45", "-q:v", "5",
                        "-f", "mjpeg", clip], check=True, timeout=TIMEOUT)
        env = base_env(LUMORA_VIRTUAL_CAMERA="file:MJPEG:1280x720:0@30:" + clip)
        status, stdout, stderr = Run([self.path("out.h264")], env, self.dir).finish()
        self.assert_recorded(status, stdout)
        self.assertEqual(decode_errors(self.path("out.h264")), "")
        info = ffprobe_json(self.path("out.h264"), "-count_frames", "-show_entries",
                            "stream=width,height,r_frame_rate,nb_read_frames")["streams"][0]
        self.assertEqual((info["width"], info["height"]), (1280, 720))
        self.assertEqual(info["r_frame_rate"], "30/1")
        self.assertEqual(int(info["nb_read_frames"]), 45)

    def test_unpaced_file_camera_is_deterministic(self):
        # An unpaced camera states its rate, so nothing is measured: the same input gives the same
        # stream on every run, declaring the rate named after "@" (30 when none is).
        source = self.path("frames.yuy2")
        with open(source, "wb") as f:
            for i in range(30):
                f.write(flat_yuy2(level_of(i % 40)))
        for fps, want in (("0", "30/1"), ("0@25", "25/1")):
            with self.subTest(fps=fps):
                out = self.assert_two_runs_equal("out-%s" % fps.replace("@", "at"),
                                                 "file:YUY2:640x480:%s:%s" % (fps, source))
                info = ffprobe_json(self.path(out), "-show_entries",
                                    "stream=r_frame_rate")["streams"][0]
                self.assertEqual(info["r_frame_rate"], want)
        # Frames with detail and motion at the sizes where one x264 thread per frame matters:
        # x264's VBV over slices encoded side by side would make runs differ within a few frames.
        for size in ("1280x720", "1920x1080"):
            with self.subTest(size=size):
                source = self.path("testsrc-%s.yuy2" % size)
                subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=%s:rate=30" % size, "-frames:v", "12",
                                "-pix_fmt", "yuyv422", "-f", "rawvideo", source], check=True)
                self.assert_two_runs_equal("out-%s" % size, "file:YUY2:%s:0:%s" % (size, source))
                os.remove(source)

    def test_file_camera_errors_name_the_file(self):
        frame = YUY2_FRAME
        cases = (
            ("missing", None, "open %s: no such file or directory"),
            ("empty", b"", "%s: empty file"),
            ("short", b"\0" * 1000,
             "%%s: 1000 bytes, less than one 640x480 YUY2 frame of %d bytes" % frame),
        )
        for name, content, want in cases:
            with self.subTest(name=name):
                source = self.path("input-" + name)
                if content is not None:
                    with open(source, "wb") as f:
                        f.write(content)
                env = base_env(LUMORA_VIRTUAL_CAMERA="file:YUY2:640x480:0:" + source)
                status, stdout, stderr = Run([self.path("out.h264")], env, self.dir).finish()
                self.assertEqual(status, 2)
                self.assertEqual(error_line(stderr), "Failed to init device: " + want % source)
                self.assertFalse(os.path.exists(self.path("out.h264")))
        # Trailing bytes are dropped with a warning that counts them.
        source = self.path("input-trailing")
        with open(source, "wb") as f:
            f.write(flat_yuy2(100) * 2 + b"\1" * 123)
        env = base_env(LUMORA_VIRTUAL_CAMERA="file:YUY2:640x480:0:" + source)
        status, stdout, stderr = Run([self.path("out.h264")], env, self.dir).finish()
        self.assert_recorded(status, stdout)
        self.assertIn(("lumora: %s: 123 trailing bytes after 2 whole frames are not a whole frame "
                       "and are dropped\n" % source).encode(), stderr)
        self.assertEqual(len(decoded_levels(self.path("out.h264"))), 2)

    def test_progress_on_terminal(self):
        import pty
        master, slave = pty.openpty()
        run = Run([self.path("out.h264")], base_env(LUMORA_VIRTUAL_CAMERA="1"), self.dir,
                  stderr=slave)
        os.close(slave)
        got = []
        reader = threading.Thread(target=lambda: got.append(self.read_tty(master)))
        reader.start()
        run.wait_for_recording()
        time.sleep(1.8)
        run.interrupt()
        status, stdout, _ = run.finish()
        reader.join(TIMEOUT)
        os.close(master)
        self.assert_recorded(status, stdout)
        tty = got[0]
        lines = re.findall(rb"\rframe= *(\d+) fps= *(\d+) size= *(\d+)KiB "
                           rb"time=(\d\d):(\d\d):(\d\d)\.(\d\d) bitrate= *([\d.]+)kbits/s", tty)
        self.assertGreaterEqual(len(lines), 3, tty)
        counts = [int(l[0]) for l in lines]
        self.assertEqual(counts, sorted(counts))
        self.assertGreater(counts[-1], counts[0])
        self.assertIn(b"kbits/s \r\n", tty, "the progress line is not ended")


if __name__ == "__main__":
    program.main()
