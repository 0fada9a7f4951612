#!/usr/bin/env python3
"""End-to-end tests of `lumora-rtp`'s RTCP and profiles: sender reports and key-frame requests
over plain loopback sockets, and ffmpeg as a receiver that reads each profile.

    LUMORA_RTP=build/tools/lumora-rtp/lumora-rtp python3 tests/lumora_rtp_rtcp_test.py [...]

Exit status 77 when every test run was skipped (CTest reports that as skipped).
"""

import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program  # noqa: E402
from program import TIMEOUT  # noqa: E402
from rtp_sender import Sender, SenderTest, free_ports  # noqa: E402

NTP_EPOCH = 2208988800
RECEIVED = re.compile(
    rb"Received (\d+) RTCP packets \((\d+) key frame requests, (\d+) key frames forced\), "
    rb"skipped (\d+) malformed\n")


def parse_rtcp(data):
    """The packets of a compound RTCP datagram as (type, count, body) triples."""
    out = []
    while data:
        assert len(data) >= 4 and data[0] >> 6 == 2, data
        size = (struct.unpack("!H", data[2:4])[0] + 1) * 4
        out.append((data[1], data[0] & 0x1F, data[4:size]))
        data = data[size:]
    return out


def sender_report(body):
    ssrc, ntp_s, ntp_f, rtp_time, packets, octets = struct.unpack("!IIIIII", body[:24])
    return {"ssrc": ssrc, "ntp": ntp_s - NTP_EPOCH + ntp_f / 2**32, "rtp": rtp_time,
            "packets": packets, "octets": octets}


def cname(body):
    ssrc = struct.unpack("!I", body[:4])[0]
    assert body[4] == 1, "the first item is the CNAME"
    return ssrc, body[6:6 + body[5]].decode()


def is_idr_start(payload):
    """Whether an H.264 RTP payload begins an IDR picture (a whole NAL unit or the first FU-A
    fragment of one)."""
    kind = payload[0] & 0x1F
    if kind == 5:
        return True
    return kind == 28 and len(payload) > 1 and payload[1] & 0x80 and payload[1] & 0x1F == 5


def pli(sender_ssrc, media_ssrc):
    return struct.pack("!BBHII", 0x81, 206, 2, sender_ssrc, media_ssrc)


class Receiver:
    """Loopback sockets on the RTP and RTCP ports of the video (and the audio) of one run."""

    def __init__(self, test, port, audio):
        self.socks = {}
        for p in range(port, port + (4 if audio else 2)):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", p))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
            test.addCleanup(s.close)
            self.socks[p] = s
        self.port = port

    def read(self, until, on_packet):
        """Hands (port, bytes, source) to `on_packet` until it returns True or `until` passes."""
        while time.monotonic() < until:
            ready, _, _ = select.select(list(self.socks.values()), [], [], 0.05)
            for s in ready:
                data, src = s.recvfrom(65536)
                if on_packet(s.getsockname()[1], data, src):
                    return True
        return False


class LumoraRTPRTCPTest(SenderTest):
    def test_sender_reports_and_key_frame_requests(self):
        port = free_ports(4)
        rx = Receiver(self, port, audio=True)
        env = program.env(LUMORA_VIRTUAL_CAMERA="pattern:30", LUMORA_VIRTUAL_MICROPHONE="sine:440")
        # Key frames of its own only every 10 s: every one seen here was asked for.
        run = Sender(["--audio", "--key-interval", "300", "127.0.0.1:%d" % port, "s.sdp"], env,
                     self.dir)
        self.addCleanup(run.kill)
        run.wait_for_sending()

        seen = {"rtp": {}, "sr": {}, "cname": {}, "rtcp_src": {}, "bye": set(), "idr": []}

        def note(p, data, src):
            if p in (port, port + 2):
                ssrc = struct.unpack("!I", data[8:12])[0]
                seen["rtp"].setdefault(p, {"ssrc": ssrc, "src": src, "count": 0})["count"] += 1
                if p == port and is_idr_start(data[12:]):
                    seen["idr"].append(time.monotonic())
                return False
            seen["rtcp_src"][p] = src
            for kind, count, body in parse_rtcp(data):
                if kind == 200:
                    seen["sr"].setdefault(p, []).append((time.time(), sender_report(body)))
                elif kind == 202:
                    seen["cname"][p] = cname(body)
                elif kind == 203:
                    seen["bye"].add(p)
            return False

        # Two reports of each stream (about a second apart).
        deadline = time.monotonic() + TIMEOUT
        rx.read(deadline, lambda *a: note(*a) or all(
            len(seen["sr"].get(p, [])) >= 2 for p in (port + 1, port + 3)))
        for rtp_port, clock in ((port, 90000), (port + 2, 48000)):
            rtcp_port = rtp_port + 1
            self.assertGreaterEqual(len(seen["sr"].get(rtcp_port, [])), 2, seen["sr"].keys())
            stream = seen["rtp"][rtp_port]
            # Symmetric: RTCP leaves from the port after the one RTP leaves from.
            self.assertEqual(seen["rtcp_src"][rtcp_port][1], stream["src"][1] + 1)
            (t0, a), (t1, b) = seen["sr"][rtcp_port][-2:]
            self.assertEqual(a["ssrc"], stream["ssrc"])
            self.assertEqual(seen["cname"][rtcp_port][0], stream["ssrc"])
            self.assertLess(abs(a["ntp"] - t0), 0.5, "the report's wall clock is now")
            self.assertGreater(a["packets"], 0)
            self.assertGreaterEqual(b["packets"], a["packets"])
            self.assertGreater(b["octets"], a["octets"])
            self.assertLessEqual(b["packets"], stream["count"] + 100)
            # The RTP time goes with the wall clock at the stream's rate.
            wall, ticks = b["ntp"] - a["ntp"], (b["rtp"] - a["rtp"]) & 0xFFFFFFFF
            self.assertGreater(wall, 0.3)
            self.assertAlmostEqual(ticks / clock, wall, delta=0.1 * wall + 0.05)
        # One sender: the same CNAME on both streams.
        self.assertEqual(seen["cname"][port + 1][1], seen["cname"][port + 3][1])

        video_rtcp = rx.socks[port + 1]
        to = seen["rtcp_src"][port + 1]
        media = seen["rtp"][port]["ssrc"]
        before = len(seen["idr"])
        rx.read(time.monotonic() + 1, note)
        self.assertEqual(len(seen["idr"]), before, "no key frame unasked")

        # A PLI for another source, and malformed bytes, are no request; a PLI for ours is
        # answered by a key frame within a few frames.
        video_rtcp.sendto(pli(1, media ^ 1), to)
        video_rtcp.sendto(b"\x80\xc9\x00\x09garbage!", to)
        rx.read(time.monotonic() + 0.5, note)
        self.assertEqual(len(seen["idr"]), before)
        asked = time.monotonic()
        video_rtcp.sendto(pli(1, media), to)
        rx.read(asked + 1, lambda *a: note(*a) or len(seen["idr"]) > before)
        self.assertGreater(len(seen["idr"]), before, "no key frame after the PLI")
        # Within a few frames (the next periodic one is 10 s away); the margin is for a loaded
        # machine.
        self.assertLess(seen["idr"][before] - asked, 0.6)

        # A storm of requests, one every 20 ms for 1.2 s, gets a key frame at most every 300 ms,
        # and one after its last request.
        rx.read(time.monotonic() + 0.5, note)
        before = len(seen["idr"])
        start = time.monotonic()
        while time.monotonic() < start + 1.2:
            video_rtcp.sendto(pli(1, media), to)
            rx.read(time.monotonic() + 0.02, note)
        rx.read(time.monotonic() + 0.6, note)
        storm = seen["idr"][before:]
        self.assertGreaterEqual(len(storm), 3, storm)
        self.assertLessEqual(len(storm), 7, storm)
        # 300 ms apart when forced; as received, less what the encoder's delay varies by. Without
        # the pacing they would be a frame (33 ms) apart.
        gaps = [b - a for a, b in zip(storm, storm[1:])]
        self.assertGreater(min(gaps), 0.2, gaps)

        run.interrupt()
        status, out, err = program.Program.finish(run)
        self.assertEqual(status, 0, err)
        m = RECEIVED.search(out)
        self.assertIsNotNone(m, out)
        received, requests, forced, malformed = map(int, m.groups())
        self.assertEqual(malformed, 1)
        self.assertGreaterEqual(forced, 1 + len(storm) - 1)
        self.assertLessEqual(forced, requests)
        self.assertIn(b"Skipping a malformed RTCP packet", out)
        # The last reports end with a BYE.
        rx.read(time.monotonic() + 1, lambda *a: note(*a) or len(seen["bye"]) == 2)
        self.assertEqual(seen["bye"], {port + 1, port + 3})

    def test_rtcp_mux_keeps_rtcp_on_the_rtp_port(self):
        port = free_ports(2)
        rx = Receiver(self, port, audio=False)
        run = Sender(["--rtcp-mux", "127.0.0.1:%d" % port, "s.sdp"],
                     program.env(LUMORA_VIRTUAL_CAMERA="pattern:30"), self.dir)
        self.addCleanup(run.kill)
        run.wait_for_sending()
        with open(self.path("s.sdp"), "rb") as f:
            self.assertIn(b"a=rtcp-mux\r\n", f.read())
        seen = {}

        def note(p, data, src):
            if data[1] == 200:
                seen["sr"] = (p, src)
            elif "rtp" not in seen:
                seen["rtp"] = (p, src, struct.unpack("!I", data[8:12])[0])
            elif is_idr_start(data[12:]) and "pli" in seen:
                seen["idr"] = True
            return "idr" in seen

        rx.read(time.monotonic() + TIMEOUT, lambda *a: note(*a) or "sr" in seen)
        self.assertEqual(seen["sr"], seen["rtp"][:2], "RTCP from and to the RTP ports")
        seen["pli"] = True
        rx.socks[port].sendto(pli(1, seen["rtp"][2]), seen["rtp"][1])
        self.assertTrue(rx.read(time.monotonic() + 1, note), "no key frame after the PLI")
        run.interrupt()
        status, _, err = program.Program.finish(run)
        self.assertEqual(status, 0, err)

    def test_ffmpeg_reads_each_profile_as_announced(self):
        if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
            self.skipTest("no ffmpeg")
        env = program.env(LUMORA_VIRTUAL_CAMERA="pattern:30")
        for profile, idc, name in (("constrained-baseline", "42e0", "Constrained Baseline"),
                                   ("high", "6400", "High"), (None, "42e0", "Constrained Baseline")):
            with self.subTest(profile=profile):
                port = free_ports(2)
                args = (["--profile", profile] if profile else []) + ["127.0.0.1:%d" % port]
                sdp = self.path("p.sdp")
                first = Sender(args + [sdp], env, self.dir)
                first.wait_for_sending()
                first.interrupt()
                program.Program.finish(first)
                with open(sdp, "rb") as f:
                    m = re.search(rb"profile-level-id=([0-9a-f]{6})", f.read())
                self.assertIsNotNone(m)
                announced = m.group(1).decode()
                self.assertEqual(announced[:4], idc)
                out = self.path("p.h264")
                ffmpeg = subprocess.Popen(
                    ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                     "-protocol_whitelist", "file,udp,rtp", "-sdp_flags", "rtcp_to_source",
                     "-i", sdp, "-c", "copy", "-t", "3", "-y", out],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                self.addCleanup(lambda f=ffmpeg: f.poll() is None and f.kill())
                time.sleep(0.5)
                run = Sender(args + [self.path("q.sdp")], env, self.dir)
                run.wait_for_sending()
                ffmpeg.wait(timeout=TIMEOUT)
                run.interrupt()
                status, stdout, err = program.Program.finish(run)
                self.assertEqual(status, 0, err)
                # The reports reached ffmpeg and none of its packets was taken for malformed
                # (its SDP demuxer sends no receiver report back: only its RTSP client does).
                received = RECEIVED.search(stdout)
                self.assertIsNotNone(received, stdout)
                self.assertEqual(int(received.group(4)), 0)
                probe = subprocess.run(
                    ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "stream=profile,level,width,height", "-of", "default=nw=1", out],
                    capture_output=True, timeout=TIMEOUT, check=True).stdout.decode()
                self.assertIn("profile=%s\n" % name, probe)
                self.assertIn("width=640\n", probe)
                level = int(re.search(r"level=(\d+)", probe).group(1))
                self.assertLessEqual(level, int(announced[4:], 16))


if __name__ == "__main__":
    program.main(private_network=True)
