#!/usr/bin/env python3
"""lumora-whep and lumora-whip on lossy links (tests/netlab.py networks): lost packets are
repaired by retransmission, lost audio by Opus's redundancy, and a viewer that keeps losing does
not fill the other viewers' streams with key frames.

    LUMORA_WHEP=build/tools/lumora-whep/lumora-whep LUMORA_WHIP=build/tools/lumora-whip/lumora-whip \
        python3 tests/webrtc_loss_test.py [LossTest.test_x]

Needs root (network namespaces, nftables); skipped (status 77) where they cannot be made.
"""

import asyncio
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import program  # noqa: E402
import webrtc_peers as wp  # noqa: E402
from chromium import Browser  # noqa: E402
from program import TIMEOUT  # noqa: E402

TOOL = os.path.abspath(os.environ.get("LUMORA_WHEP", "build/tools/lumora-whep/lumora-whep"))
WHIP = os.path.abspath(os.environ.get("LUMORA_WHIP", "build/tools/lumora-whip/lumora-whip"))
# ThreadSanitizer slows the programs below real time: the shares of frames decoded are then not
# checked.
REALTIME = os.environ.get("LUMORA_REALTIME", "1") == "1"
PORT = 8080


def start_endpoint(net, microphone=None):
    """lumora-whep with the virtual camera (and `microphone`, the virtual microphone's value) on
    the network's host `server`."""
    proc = net.server.popen(
        [TOOL, "--listen", "%s:%d" % (net.server.addr4, PORT)],
        env=program.env(LUMORA_VIRTUAL_CAMERA="pattern", LUMORA_VIRTUAL_MICROPHONE=microphone),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    url = "http://%s:%d/" % (net.server.addr4, PORT)
    with net.server.enter():
        wp.wait_for_http(url, proc)
    return proc, url


def stop_endpoint(proc):
    proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def later(browser):
    """The first stats record made after this call."""
    now = browser.stats[-1]["ms"]
    return browser.wait(lambda s: s["ms"] > now)


def growth(first, last, key):
    return last[key] - first[key]


class LossTest(unittest.TestCase):
    def test_nacks_at_3_percent_loss_are_answered_with_retransmissions(self):
        with netlab.Network(["server", "viewer"]) as net:
            proc, url = start_endpoint(net)
            try:
                with Browser(url, netns=net.viewer, loopback=False) as browser:
                    browser.wait(lambda s: s["framesDecoded"] > 0 and (s["framesSent"] or 0) > 0)
                    net.loss(30)  # each way: the viewer's NACKs are lost too, now and then
                    first = later(browser)
                    last = browser.wait(lambda s: s["ms"] >= first["ms"] + 10000, 10 + TIMEOUT)
            finally:
                code, out, err = stop_endpoint(proc)
            self.assertEqual(code, 0, err)
            detail = "%s\n%s\n%s" % (first, last, net.counters())
            self.assertGreater(growth(first, last, "nackCount"), 0, detail)
            self.assertGreater(growth(first, last, "retransmittedPacketsReceived"), 0, detail)
            sent = growth(first, last, "framesSent")
            decoded = growth(first, last, "framesDecoded")
            self.assertGreater(sent, 0, detail)
            # Without repair every loss stops the picture until the next key frame, 2 s on: at
            # 3% loss a fifth of the frames were decoded, with a freeze every other second.
            if REALTIME:
                self.assertGreaterEqual(decoded, 0.9 * sent, detail)
            else:
                self.assertGreater(decoded, 0, detail)

    def test_lost_audio_is_made_up_from_the_packets_after_it(self):
        with netlab.Network(["server", "viewer"]) as net:
            proc, url = start_endpoint(net, microphone="1")
            try:
                with Browser(url, netns=net.viewer, loopback=False) as browser:
                    browser.wait(lambda s: s["audioSamplesReceived"] > 0)
                    net.loss(50, host=net.viewer, direction="in")
                    first = later(browser)
                    last = browser.wait(lambda s: s["ms"] >= first["ms"] + 8000, 8 + TIMEOUT)
            finally:
                code, out, err = stop_endpoint(proc)
            self.assertEqual(code, 0, err)
            detail = "%s\n%s" % (first, last)
            self.assertGreater(growth(first, last, "audioFecPacketsReceived"), 0, detail)
            # Without the redundancy about as many samples are concealed as are lost, 5%.
            concealed = growth(first, last, "audioConcealedSamples")
            self.assertLess(concealed, 0.015 * growth(first, last, "audioSamplesReceived"), detail)

    def test_without_rtx_the_lost_packets_themselves_are_sent_again(self):
        with netlab.Network(["server", "viewer"]) as net:
            proc, url = start_endpoint(net)
            try:
                aiortc = wp.setup_aiortc(host=net.viewer)
                with wp.Viewers(aiortc, host=net.viewer) as viewers:
                    pc, receiver, counts = viewers.run(view(aiortc, url + "whep", rtx=False))
                    self.assertIsNotNone(receiver)
                    wp.wait_until(lambda: receiver.frames > 0, TIMEOUT, "a first frame")
                    net.loss(30)
                    frames = receiver.frames
                    time.sleep(8)
                    decoded = receiver.frames - frames
            finally:
                code, out, err = stop_endpoint(proc)
            self.assertEqual(code, 0, err)
            self.assertEqual(counts["rtx"], 0, "the answer takes no RTX: %s" % counts)
            self.assertGreater(counts["nacks"], 0, counts)
            self.assertGreater(counts["again"], 0, counts)
            # 30 frames a second were sent.
            self.assertGreaterEqual(decoded, 0.8 * 8 * 30 if REALTIME else 1, counts)

    def test_lumora_whip_answers_nacks_with_rtx(self):
        with netlab.Network(["publisher", "endpoint"]) as net:
            aiortc = wp.setup_aiortc(host=net.endpoint)
            with WhipEndpoint(aiortc, net.endpoint) as ep:
                proc = net.publisher.popen(
                    [WHIP, ep.url, "--no-audio"], env=program.env(LUMORA_VIRTUAL_CAMERA="pattern"),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    wp.wait_until(lambda: ep.receiver is not None and ep.receiver.frames > 0,
                                  TIMEOUT, "a first frame at the endpoint")
                    net.loss(30)
                    frames = ep.receiver.frames
                    time.sleep(8)
                    decoded = ep.receiver.frames - frames
                finally:
                    code, out, err = stop_endpoint(proc)
            self.assertEqual(code, 0, err)
            self.assertIn(" nack\r\n", ep.offer)
            self.assertGreater(ep.counts["nacks"], 0, ep.counts)
            self.assertGreater(ep.counts["rtx"], 0, ep.counts)
            self.assertGreaterEqual(decoded, 0.8 * 8 * 30 if REALTIME else 1, ep.counts)

    def test_a_lossy_viewer_does_not_multiply_a_clean_viewers_key_frames(self):
        seconds = 16
        with netlab.Network(["server", "clean", "lossy"]) as net:
            proc, url = start_endpoint(net)
            try:
                aiortc = wp.setup_aiortc(host=net.lossy)
                with wp.Viewers(aiortc, host=net.lossy) as viewers, \
                        Browser(url, netns=net.clean, loopback=False) as browser:
                    browser.wait(lambda s: s["framesDecoded"] > 0)
                    # The lossy viewer asks for a key frame at every loss it sees, as some
                    # receivers do; then a fifth of what it sends and receives is lost.
                    pc, receiver, counts = viewers.run(
                        view(aiortc, url + "whep", pli_on_loss=True))
                    self.assertIsNotNone(receiver)
                    wp.wait_until(lambda: receiver.frames > 0, TIMEOUT, "the lossy one's picture")
                    net.loss(200, host=net.lossy)
                    first = later(browser)
                    last = browser.wait(lambda s: s["ms"] >= first["ms"] + seconds * 1000,
                                        seconds + TIMEOUT)
            finally:
                code, out, err = stop_endpoint(proc)
            self.assertEqual(code, 0, err)
            detail = "lossy viewer: %s\nclean viewer: %s\n%s" % (counts, first, last)
            self.assertGreaterEqual(counts["plis"], seconds, detail)
            keys = growth(first, last, "keyFramesDecoded")
            self.assertGreater(keys, 0, detail)
            # A key frame every 60 frames; twice as many at most. The back-off is in real time,
            # so this holds only where the camera's 30 frames a second are sent in real time.
            if REALTIME:
                periodic = growth(first, last, "framesSent") / 60 + 1
                self.assertGreaterEqual(keys, periodic - 2, detail)
                self.assertLessEqual(keys, 2 * periodic, detail)
                self.assertGreaterEqual(growth(first, last, "framesDecoded"),
                                        0.9 * growth(first, last, "framesSent"), detail)


class WhipEndpoint:
    """A WHIP endpoint of aiortc on `host` (a netlab host) that takes one publisher, decodes its
    video (`receiver`) and counts what its receiver sends and gets (`counts`, as `view` says)."""

    def __init__(self, aiortc, host):
        import http.server

        self.loop = wp.AioLoop(host)
        self.pc = self.receiver = self.offer = None
        self.counts = {}
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self._reply(201, endpoint.loop.run(endpoint._answer(aiortc, body.decode())))

            def do_DELETE(self):
                self._reply(200, b"")

            def _reply(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", "application/sdp")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Location", "/whip/1")
                self.end_headers()
                self.wfile.write(body)

        with host.enter():
            self.server = http.server.ThreadingHTTPServer((host.addr4, 0), Handler)
        self.url = "http://%s:%d/whip" % (host.addr4, self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    async def _answer(self, aiortc, offer):
        self.offer = offer
        self.pc = pc = aiortc.RTCPeerConnection()

        @pc.on("track")
        def on_track(track):
            if track.kind == "video":
                self.receiver = wp.Receiver(track)

        await pc.setRemoteDescription(aiortc.RTCSessionDescription(sdp=offer, type="offer"))
        rtx_types = {int(m) for m in re.findall(r"a=rtpmap:(\d+) rtx/", offer)}
        video = [t for t in pc.getTransceivers() if t.kind == "video"]
        self.counts = instrument(video[0].receiver, rtx_types)
        await pc.setLocalDescription(await pc.createAnswer())
        await wp.gathered(pc)
        return pc.localDescription.sdp.encode()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        if self.pc is not None:
            self.loop.run(self.pc.close())
        self.loop.close()


async def view(aiortc, url, rtx=True, pli_on_loss=False):
    """An aiortc viewer of `url` (video only), its offer without RTX unless `rtx`, asking for a key
    frame (PLI) with every NACK when `pli_on_loss`; returns (pc, its video receiver, counts). The
    counts grow as it receives: the NACKs and PLIs it sent, the RTX packets it got, and the packets
    that came again (an older sequence number than one received before it: the test networks do
    not reorder)."""
    pc = aiortc.RTCPeerConnection()
    pc.addTransceiver("video", direction="recvonly")
    holder = {}

    @pc.on("track")
    def on_track(track):
        holder["r"] = wp.Receiver(track)

    await pc.setLocalDescription(await pc.createOffer())
    await wp.gathered(pc)
    offer = pc.localDescription.sdp
    if not rtx:
        offer = strip_rtx(offer)
    receiver = pc.getTransceivers()[0].receiver
    rtx_types = set()
    counts = instrument(receiver, rtx_types, pli_on_loss)
    loop = asyncio.get_running_loop()
    status, _, body = await loop.run_in_executor(
        None, lambda: wp.http("POST", url, offer.encode(), {"Content-Type": "application/sdp"}))
    if status != 201:
        await pc.close()
        raise AssertionError("POST %s: %s %s" % (url, status, body.decode(errors="replace")))
    answer = body.decode()
    rtx_types.update(int(m) for m in re.findall(r"a=rtpmap:(\d+) rtx/", answer))
    await pc.setRemoteDescription(aiortc.RTCSessionDescription(sdp=answer, type="answer"))
    for _ in range(100):
        if "r" in holder:
            break
        await asyncio.sleep(0.05)
    return pc, holder.get("r"), counts


def instrument(receiver, rtx_types, pli_on_loss=False):
    """Counts what the aiortc RTCRtpReceiver `receiver` sends and gets, as `view` says; the RTX
    payload types are those in `rtx_types` (filled in once known)."""
    counts = {"nacks": 0, "plis": 0, "rtx": 0, "again": 0}
    wrap(receiver, "_send_rtcp_nack", lambda *a, **k: counts.__setitem__("nacks", counts["nacks"] + 1))
    wrap(receiver, "_send_rtcp_pli", lambda *a, **k: counts.__setitem__("plis", counts["plis"] + 1))
    if pli_on_loss:
        nack = receiver._send_rtcp_nack

        async def nack_and_pli(media_ssrc, lost):
            await nack(media_ssrc, lost)
            await receiver._send_rtcp_pli(media_ssrc)

        receiver._send_rtcp_nack = nack_and_pli
    highest = {}

    def on_packet(packet, *a, **k):
        if packet.payload_type in rtx_types:
            counts["rtx"] += 1
            return
        top = highest.get(packet.ssrc)
        if top is not None and 0 < (top - packet.sequence_number) % 65536 < 32768:
            counts["again"] += 1
        else:
            highest[packet.ssrc] = packet.sequence_number

    wrap(receiver, "_handle_rtp_packet", on_packet)
    return counts


def strip_rtx(sdp):
    """`sdp` without its rtx formats."""
    rtx = set(re.findall(r"a=rtpmap:(\d+) rtx/", sdp))
    out = []
    for line in sdp.split("\r\n"):
        m = re.match(r"a=(?:rtpmap|fmtp|rtcp-fb):(\d+) ", line)
        if m and m.group(1) in rtx:
            continue
        if line.startswith("m="):
            words = line.split(" ")
            line = " ".join(words[:3] + [w for w in words[3:] if w not in rtx])
        out.append(line)
    return "\r\n".join(out)


def wrap(obj, name, before):
    """Calls `before` with the arguments of every call of the coroutine method `name` of `obj`."""
    inner = getattr(obj, name)

    async def wrapped(*args, **kw):
        before(*args, **kw)
        return await inner(*args, **kw)

    setattr(obj, name, wrapped)

if __name__ == "__main__":
    program.main()
