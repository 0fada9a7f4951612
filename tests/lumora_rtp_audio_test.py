#!/usr/bin/env python3
"""End-to-end tests of `lumora-rtp --audio`: the built program sends the virtual camera and the
virtual microphone over RTP to loopback, and ffmpeg (or plain sockets) receive them there.

    LUMORA_RTP=build/tools/lumora-rtp/lumora-rtp python3 tests/lumora_rtp_audio_test.py [Test.x ...]

The tests run in a network namespace of their own with only the loopback interface up: the
script starts itself again under `unshare -n` (skipped when that is not allowed here).
Exit status 77 when every test run was skipped (CTest reports that as skipped).
"""

import cmath
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program  # noqa: E402
from program import TIMEOUT  # noqa: E402
from rtp_sender import (  # noqa: E402
    SENT_AUDIO, TOOL, Sender, SenderTest, free_ports, udp_port_bound)

def env_with(camera, microphone):
    return program.env(LUMORA_VIRTUAL_CAMERA=camera, LUMORA_VIRTUAL_MICROPHONE=microphone)


def fft(x):
    """Radix-2 FFT of a list whose length is a power of two."""
    n = len(x)
    if n == 1:
        return list(x)
    even, odd = fft(x[0::2]), fft(x[1::2])
    out = [0j] * n
    for k in range(n // 2):
        t = cmath.exp(-2j * math.pi * k / n) * odd[k]
        out[k], out[k + n // 2] = even[k] + t, even[k] - t
    return out


def strongest_frequency(samples, rate):
    """The frequency of the largest magnitude in the spectrum of `samples` (Hann window), refined
    between the neighbouring bins."""
    n = 1 << (len(samples).bit_length() - 1)
    x = [samples[i] * (0.5 - 0.5 * math.cos(2 * math.pi * i / n)) for i in range(n)]
    mag = [abs(v) for v in fft(x)[:n // 2]]
    k = max(range(1, n // 2 - 1), key=lambda i: mag[i])
    a, b, c = mag[k - 1], mag[k], mag[k + 1]
    shift = 0.5 * (a - c) / (a - 2 * b + c) if a - 2 * b + c else 0
    return (k + shift) * rate / n


def longest_silence(samples, threshold):
    """The longest run of samples whose magnitude stays below `threshold`."""
    longest = run = 0
    for v in samples:
        run = run + 1 if abs(v) < threshold else 0
        longest = max(longest, run)
    return longest


class LumoraRTPAudioTest(SenderTest):
    def test_ffmpeg_decodes_the_440_hz_tone(self):
        if shutil.which("ffmpeg") is None:
            self.skipTest("no ffmpeg")
        port = free_ports(4)
        address = "127.0.0.1:%d" % port
        env = env_with("pattern:30", "sine")

        # A first run only for the session description, which the receiver opens before the
        # stream starts.
        first = Sender(["--audio", address, "first.sdp"], env, self.dir)
        first.wait_for_sending()
        status, _, _, err = first.stop(SENT_AUDIO)
        self.assertEqual(status, 0, err)
        with open(self.path("first.sdp"), "rb") as f:
            sdp = f.read()
        self.assertIn(b"m=video %d RTP/AVP 102\r\n" % port, sdp)
        self.assertIn(b"m=audio %d RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"
                      b"a=fmtp:111 minptime=10;useinbandfec=1\r\n" % (port + 2), sdp)

        ffmpeg = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "repeat+level+warning",
             "-protocol_whitelist", "file,udp,rtp", "-i", self.path("first.sdp"),
             "-map", "0:a", "-ac", "1", "-c:a", "pcm_s16le", "-y", self.path("out.wav")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: ffmpeg.poll() is None and ffmpeg.kill())
        deadline = time.monotonic() + TIMEOUT
        while not (udp_port_bound(port) and udp_port_bound(port + 2)):
            self.assertLess(time.monotonic(), deadline, "ffmpeg never listened")
            self.assertIsNone(ffmpeg.poll(), ffmpeg.stderr.read() if ffmpeg.poll() else "")
            time.sleep(0.05)

        second = Sender(["--audio", address, "second.sdp"], env, self.dir)
        second.wait_for_sending()
        time.sleep(4)
        status, frames, packets, err = second.stop(SENT_AUDIO)
        self.assertEqual(status, 0, err)
        self.assertGreaterEqual(frames, 150, "4 s of 20 ms packets")
        self.assertEqual(packets, frames, "one Opus packet per RTP packet")

        self.stop_ffmpeg(ffmpeg)
        with wave.open(self.path("out.wav")) as w:
            rate = w.getframerate()
            self.assertEqual(w.getnchannels(), 1)
            raw = w.readframes(w.getnframes())
        samples = [v / 32768 for v in struct.unpack("<%dh" % (len(raw) // 2), raw)]
        self.assertGreaterEqual(len(samples), 0.9 * frames * rate // 50,
                                "decoded %d samples of %d packets" % (len(samples), frames))
        # The tone, past the decoder's start-up, sits at 440 Hz within 1%.
        middle = samples[rate // 2: rate // 2 + 65536]
        self.assertGreater(len(middle), rate)
        peak = strongest_frequency(middle, rate)
        self.assertAlmostEqual(peak, 440, delta=4.4)
        # No hole: a 440 Hz sine at half of full scale never stays below a tenth of it for a
        # whole packet (20 ms), from its first sound to its last.
        loud = [i for i, v in enumerate(samples) if abs(v) > 0.25]
        body = samples[loud[0]:loud[-1] + 1]
        quiet = longest_silence(body, 0.05)
        self.assertLessEqual(quiet, rate // 50, "a gap longer than one packet")
        print("%d packets sent, %d samples decoded at %d Hz, strongest frequency %.2f Hz, "
              "longest quiet run %d samples" % (frames, len(samples), rate, peak, quiet),
              file=sys.stderr)

    def test_packets_carry_one_opus_frame_each_on_their_own_port(self):
        port = free_ports(4)
        receivers = []
        for p in (port, port + 2):
            rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(rx.close)
            rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
            rx.bind(("127.0.0.1", p))
            rx.settimeout(0.1)
            receivers.append((rx, []))
        done = threading.Event()

        def receive(rx, out):
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                try:
                    out.append(rx.recv(65536))
                except socket.timeout:
                    if done.is_set():
                        return

        threads = [threading.Thread(target=receive, args=r) for r in receivers]
        for t in threads:
            t.start()
        sender = Sender(["--audio", "127.0.0.1:%d" % port, "s.sdp"],
                        env_with("pattern:30", "sine:1000"), self.dir)
        sender.wait_for_sending()
        time.sleep(2)
        status, frames, sent, err = sender.stop(SENT_AUDIO)
        time.sleep(0.5)
        done.set()
        for t in threads:
            t.join()
        self.assertEqual(status, 0, err)
        video, audio = receivers[0][1], receivers[1][1]
        self.assertGreater(len(video), 0)
        self.assertTrue(all(p[1] & 0x7F == 102 for p in video), "only video on the video port")
        self.assertEqual(len(audio), sent)
        self.assertGreaterEqual(sent, 75, "2 s of 20 ms packets")
        headers = [struct.unpack("!BBHII", p[:12]) for p in audio]
        for i, (vpxcc, mpt, seq, ts, ssrc) in enumerate(headers):
            self.assertEqual(vpxcc, 0x80)
            self.assertEqual(mpt & 0x7F, 111)
            # One talkspurt (no discontinuous transmission): only its first packet is marked.
            self.assertEqual(mpt & 0x80, 0x80 if i == 0 else 0, "marker of packet %d" % i)
            self.assertEqual(ssrc, headers[0][4])
            self.assertGreater(len(audio[i]), 12)
            self.assertLessEqual(len(audio[i]), 1200)
            if i:
                self.assertEqual(seq, (headers[i - 1][2] + 1) & 0xFFFF, "packet %d" % i)
                self.assertEqual((ts - headers[i - 1][3]) & 0xFFFFFFFF, 960, "packet %d" % i)
            # RFC 6716 TOC byte: configuration 16-31 is CELT, 12-15 hybrid, 0-11 SILK; every
            # configuration's frame duration here is 20 ms (code 0, one frame).
            self.assertEqual(audio[i][12] & 0x03, 0, "one frame per packet")

    def test_ctrl_c_ends_a_microphone_that_sends_nothing(self):
        fifo = self.path("mic.fifo")
        os.mkfifo(fifo)
        env = env_with("pattern:30", "file:S16LE:48000:2:" + fifo)
        port = free_ports(4)
        # Nothing written yet: the audio track waits for its first chunk before sending starts.
        idle = Sender(["--audio", "127.0.0.1:%d" % port, "a.sdp"], env, self.dir)
        time.sleep(1)
        idle.proc.send_signal(signal.SIGINT)
        _, err = idle.proc.communicate(timeout=TIMEOUT)
        self.assertEqual(idle.proc.returncode, 2, err)
        self.assertIn(b"interrupted before sending", err)

        # Half a second of sound, then the writer stays but writes nothing more.
        writer_done = threading.Event()

        def write():
            with open(fifo, "wb") as f:
                f.write(b"\x00\x10" * (48000 * 2 // 2))
                f.flush()
                writer_done.wait(TIMEOUT)

        t = threading.Thread(target=write)
        t.start()
        self.addCleanup(t.join)
        self.addCleanup(writer_done.set)
        stalled = Sender(["--audio", "127.0.0.1:%d" % port, "b.sdp"], env, self.dir)
        stalled.wait_for_sending()
        time.sleep(1.5)
        status, frames, _, err = stalled.stop(SENT_AUDIO)
        self.assertEqual(status, 0, err)
        self.assertGreater(frames, 0)
        self.assertLessEqual(frames, 25, "half a second of 20 ms packets")

    def test_no_microphone_or_a_bad_value_fails_clearly(self):
        cards = ""
        if os.path.exists("/proc/asound/cards"):
            with open("/proc/asound/cards") as f:
                cards = f.read()
        port = free_ports(4)
        for microphone, want in ((None, b"failed to find the best driver"),
                                 ("sine:loud", b"LUMORA_VIRTUAL_MICROPHONE: invalid value")):
            if microphone is None and re.search(r"^\s*\d+ \[", cards, re.M):
                continue  # this machine has a sound card that would be chosen
            p = subprocess.run([TOOL, "--audio", "127.0.0.1:%d" % port, "a.sdp"],
                               env=env_with("1", microphone), cwd=self.dir,
                               capture_output=True, timeout=TIMEOUT)
            self.assertEqual(p.returncode, 2, microphone)
            self.assertIn(want, p.stderr, microphone)
            self.assertFalse(os.path.exists(self.path("a.sdp")), microphone)
        # 65533: the audio on 65535 would have no RTCP port after it.
        for last in ("65534", "65533"):
            p = subprocess.run([TOOL, "--audio", "127.0.0.1:" + last, "a.sdp"],
                               env=env_with("1", "sine"), cwd=self.dir, capture_output=True,
                               timeout=TIMEOUT)
            self.assertEqual(p.returncode, 2)
            self.assertIn(b"port+2, must be at most 65535", p.stderr)


if __name__ == "__main__":
    program.main(private_network=True)
