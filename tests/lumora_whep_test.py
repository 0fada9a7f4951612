#!/usr/bin/env python3
"""End-to-end tests of `lumora-whep` with real WebRTC peers: headless Chromium playing the viewer
page, and aiortc as a second, independent WHEP viewer.

    LUMORA_WHEP=build/tools/lumora-whep/lumora-whep python3 tests/lumora_whep_test.py [Test.test_x]

Each run re-executes itself in a network namespace of its own with only loopback up. Exit status
77 when every test run was skipped (CTest reports that as skipped).
"""

import contextlib
import itertools
import json
import os
import re
import selectors
import shlex
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program  # noqa: E402
import webrtc_peers as wp  # noqa: E402
import netlab  # noqa: E402
from chromium import Browser  # noqa: E402
from program import TIMEOUT  # noqa: E402

TOOL = os.path.abspath(os.environ.get("LUMORA_WHEP", "build/tools/lumora-whep/lumora-whep"))
# ThreadSanitizer slows the programs below real time: the checks of timing are then left out.
REALTIME = os.environ.get("LUMORA_REALTIME", "1") == "1"


class Endpoint(program.Program):
    """A running lumora-whep on a free loopback port (or `argv`, a whole command line, as given);
    `microphone` is the virtual microphone's value, None for no microphone; `env`, more of the
    environment; `tls`, the ssl.SSLContext that trusts its certificate when it serves https.
    Leaving a `with` stops it (`stop`), its results then in `code`, `out` and `err`."""

    def __init__(self, camera="pattern", microphone=None, args=(), env=None, tls=None,
                 argv=None, port=None):
        self.port = port or wp.free_port()
        self.tls = tls
        self.base = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.port)
        if argv is None:
            argv = [TOOL, "--listen", "127.0.0.1:%d" % self.port]
        super().__init__(
            list(argv) + list(args),
            program.env(LUMORA_VIRTUAL_CAMERA=camera, LUMORA_VIRTUAL_MICROPHONE=microphone,
                        **(env or {})),
        )
        self.stopped = None
        try:
            self.wait_for(b"WHEP endpoint on")
        except BaseException:
            self.kill()
            raise

    def http(self, method, path, body=None, headers=None):
        return wp.http(method, self.base + path, body, headers, context=self.tls)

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


def check_plays(test, browser, seconds=5):
    """Over `seconds` of playing, at least 90% of the frames sent are decoded, at 640x480 (in real
    time)."""
    first = browser.wait(lambda s: (s["framesSent"] or 0) > 0 and s["framesDecoded"] > 0)
    last = browser.wait(lambda s: s["ms"] >= first["ms"] + seconds * 1000, seconds + TIMEOUT)
    sent = last["framesSent"] - first["framesSent"]
    decoded = last["framesDecoded"] - first["framesDecoded"]
    test.assertGreater(sent, 0)
    share = 0.9 if REALTIME else 0.01
    test.assertGreaterEqual(decoded, share * sent, "decoded %d of %d frames sent" % (decoded, sent))
    if REALTIME:
        test.assertEqual((last["width"], last["height"]), (640, 480))
    else:
        # Slowed down, the sender's packets come late and bunched: the viewer's estimate of its
        # bandwidth may move it to the lowest encoding, at half the size.
        test.assertIn((last["width"], last["height"]), [(640, 480), (320, 240)])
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


CORS_HEADERS = ("access-control-allow-origin", "access-control-allow-methods",
                "access-control-allow-headers", "access-control-expose-headers")


def raw(port, head, chunks=(), src="127.0.0.1", timeout=TIMEOUT):
    """One request sent as bytes: `head` (the request line and headers, the blank line included),
    then each of `chunks`, until the server closes. (status, [(name lowercased, value)], body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(src, 0)) as s:
        try:
            s.sendall(head)
            for c in chunks:
                s.sendall(c)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the end: the reply is what counts
        data = b""
        try:
            while True:
                got = s.recv(65536)
                if not got:
                    break
                data += got
                top, sep, body = data.partition(b"\r\n\r\n")
                length = re.search(rb"(?im)^content-length:\s*(\d+)", top)
                if sep and length and len(body) >= int(length.group(1)):
                    break
        except ConnectionResetError:
            pass
    top, _, body = data.partition(b"\r\n\r\n")
    lines = top.decode("latin-1").split("\r\n")
    if not lines[0].startswith("HTTP/1."):
        raise AssertionError("no reply: %r" % data[:200])
    headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:] if ":" in line]
    return int(lines[0].split()[1]), [(k.lower(), v) for k, v in headers], body


def request(port, method, path, headers=(), body=b"", keep_alive=False):
    """The bytes of one request to `port` with a Host of 127.0.0.1:port unless `headers` has one."""
    names = [k.lower() for k, _ in headers]
    lines = ["%s %s HTTP/1.1" % (method, path)]
    if "host" not in names:
        lines.append("Host: 127.0.0.1:%d" % port)
    lines += ["%s: %s" % h for h in headers]
    if body and "transfer-encoding" not in names and "content-length" not in names:
        lines.append("Content-Length: %d" % len(body))
    if not keep_alive:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Attack:
    """Connections held against a port from addresses other than the viewer's (127.0.0.2 and up):
    idle ones that send nothing, and dripping ones that send a request's headers a byte every half
    second and never end them. One that the server closes is opened again (at most `reopen` times
    in all). Leaving a `with` closes them all."""

    DRIP = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100000

    def __init__(self, port, idle, drip, per_address, reopen=5000):
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.done = threading.Event()
        self.reopens_left = reopen
        self.cut = 0  # connections the server closed
        try:
            for i in range(idle + drip):
                self._connect("idle" if i < idle else "drip", "127.0.0.%d" % (2 + i // per_address))
        except BaseException:
            self.close()
            raise
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _connect(self, kind, addr):
        s = socket.socket()
        try:
            s.bind((addr, 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", self.port))
            s.setblocking(False)
        except OSError:
            s.close()
            raise
        self.sel.register(s, selectors.EVENT_READ, [kind, addr, 0])

    def _run(self):
        deadline = time.monotonic() + 120
        next_drip = 0
        while not self.done.is_set() and time.monotonic() < deadline:
            ready = self.sel.select(0.05)
            keys = list(self.sel.get_map().values())
            for key, _ in ready:
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if data:
                    continue
                self.sel.unregister(key.fileobj)
                self.cut += 1
                key.fileobj.close()
                if self.reopens_left > 0 and not self.done.is_set():
                    self.reopens_left -= 1
                    try:
                        self._connect(key.data[0], key.data[1])
                    except OSError:
                        pass
            if time.monotonic() >= next_drip:
                next_drip = time.monotonic() + 0.5
                for key in keys:
                    kind, _, sent = key.data
                    if kind == "drip" and sent < len(self.DRIP):
                        try:
                            key.fileobj.send(self.DRIP[sent:sent + 1])
                            key.data[2] = sent + 1
                        except OSError:
                            pass

    def close(self):
        self.done.set()
        if getattr(self, "thread", None) is not None:
            self.thread.join(5)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1 and localhost: (cert path, key path, the base64
    SHA-256 of its public key, as Chromium's --ignore-certificate-errors-spki-list takes it)."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, capture_output=True, timeout=TIMEOUT)
    spki = subprocess.run(
        "openssl x509 -in %s -pubkey -noout | openssl pkey -pubin -outform der | "
        "openssl dgst -sha256 -binary | base64" % shlex.quote(cert),
        shell=True, check=True, capture_output=True, timeout=TIMEOUT).stdout.decode().strip()
    return cert, key, spki


def trusting(cert):
    return ssl.create_default_context(cafile=cert)


def untemper64(y):
    """The state word of std::mt19937_64 that gave output `y`."""
    mask = (1 << 64) - 1

    def undo_right(y, shift, m):
        x = y
        for _ in range(64 // shift + 1):
            x = y ^ ((x >> shift) & m)
        return x & mask

    def undo_left(y, shift, m):
        x = y
        for _ in range(64 // shift + 1):
            x = y ^ ((x << shift) & m & mask)
        return x & mask

    y = undo_right(y, 43, mask)
    y = undo_left(y, 37, 0xFFF7EEE000000000)
    y = undo_left(y, 17, 0x71D67FFFEDA60000)
    return undo_right(y, 29, 0x5555555555555555)


def temper64(x):
    x ^= (x >> 29) & 0x5555555555555555
    x ^= (x << 17) & 0x71D67FFFEDA60000
    x ^= (x << 37) & 0xFFF7EEE000000000
    x &= (1 << 64) - 1
    return x ^ (x >> 43)


def mt19937_64_output(words, n):
    """Output `n` of a std::mt19937_64 of which `words` (position: output) holds outputs n-312,
    n-311 and n-156."""
    def state(p):
        return untemper64(words[p])

    y = (state(n - 312) & 0xFFFFFFFF80000000) | (state(n - 311) & 0x7FFFFFFF)
    return temper64(state(n - 156) ^ (y >> 1) ^ (0xB5026F5AA96619E9 if y & 1 else 0))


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
            # aiortc does not trickle: its answer has every candidate, and says so.
            self.assertIn("a=candidate:", audio["answer"])
            self.assertIn("a=end-of-candidates", audio["answer"])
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

    def test_chromium_trickles_its_candidates_and_plays(self):
        # Chromium gathers no candidate without a default route: a network of two hosts.
        with netlab.Network(["server", "viewer"]) as net:
            listen = "%s:8080" % net.server.addr4
            with Endpoint(argv=net.server.cmd([TOOL, "--listen", listen])) as ep, \
                    Browser("http://%s/" % listen, netns=net.viewer, loopback=False) as b:
                check_plays(self, b, seconds=2)
                s = b.wait(lambda s: s["trickle"]["ended"] and s["trickle"].get("taken") and
                           s["trickle"]["serverEnded"])
                self.assertEqual(s["trickle"]["refused"], 0, s)
                self.assertEqual(s["trickle"]["taken"], s["trickle"]["sent"], s)
        self.assertEqual(ep.code, 0, ep.err)

    def test_trickle_fragments_are_taken_or_refused_as_they_deserve(self):
        aiortc = wp.setup_aiortc()
        frag = "application/trickle-ice-sdpfrag"
        with Endpoint() as ep, wp.Viewers(aiortc) as viewers:
            got = {}
            pc, r, location = viewers.view(ep.base + "/whep", reply=got)
            etag = got["headers"]["ETag"]
            self.assertRegex(etag, r'^"[0-9a-f]+"$')
            self.assertIn("ETag", got["headers"]["Access-Control-Expose-Headers"])
            self.assertIn("a=ice-options:trickle", got["answer"])
            wp.wait_until(lambda: r.frames >= 10, TIMEOUT, "the viewer decodes")
            ufrag = re.search(r"a=ice-ufrag:(\S+)", got["offer"]).group(1)
            good = ("a=ice-ufrag:%s\r\na=ice-pwd:p\r\nm=audio 9 RTP/AVP 0\r\na=mid:0\r\n"
                    "a=candidate:1 1 udp 2122260223 127.0.0.1 9 typ host\r\n" % ufrag)
            session = ep.base + location
            # (case, method, URL, Content-Type, If-Match, body, status)
            cases = [
                ("no such session", "PATCH", ep.base + "/whep/" + "0" * 32, frag, etag, good, 404),
                ("SDP instead of a fragment", "PATCH", session, "application/sdp", etag, good, 415),
                ("no If-Match", "PATCH", session, frag, None, good, 428),
                ("another ICE session's tag", "PATCH", session, frag, '"0"', good, 412),
                ("not a fragment", "PATCH", session, frag, etag, "v=0\r\ns=-\r\n", 400),
                ("a bad candidate", "PATCH", session, frag, etag,
                 good.replace("typ host", "host"), 400),
                ("an ICE restart", "PATCH", session, frag, etag,
                 good.replace("ice-ufrag:" + ufrag, "ice-ufrag:restart"), 422),
                ("a section the session lacks", "PATCH", session, frag, etag,
                 good.replace("a=mid:0", "a=mid:7"), 422),
                ("too large", "PATCH", session, frag, etag, good + "a=x:" + "y" * 20000, 413),
                ("PUT", "PUT", session, frag, etag, good, 405),
            ]
            for name, method, url, kind, if_match, body, status in cases:
                with self.subTest(name):
                    headers = {"Content-Type": kind}
                    if if_match is not None:
                        headers["If-Match"] = if_match
                    code, h, text = wp.http(method, url, body.encode(), headers)
                    self.assertEqual(code, status, text)
                    self.assertNotIn(b"a=candidate", text, "errors echo nothing")
                    if status == 405:
                        self.assertIn("PATCH", h["Allow"])
            _, _, status = wp.http("GET", session)
            self.assertEqual(json.loads(status)["candidatesTaken"], 0, "refusals take nothing")

            # Taken: 204, or 200 with the endpoint's candidates found since the answer, and once
            # the end of them; then 204 alone.
            ended, taken = False, 0
            for _ in range(50):
                code, h, text = wp.http("PATCH", session, good.encode(),
                                        {"Content-Type": frag, "If-Match": etag})
                taken += 1
                self.assertIn(code, (200, 204), text)
                self.assertEqual(h["ETag"], etag)
                if code == 200:
                    self.assertEqual(h["Content-Type"], frag)
                    self.assertIn("a=mid:0", text.decode())
                    self.assertFalse(ended, "the end of the candidates comes once")
                    ended = "a=end-of-candidates" in text.decode()
                elif ended:
                    break
                time.sleep(0.1)
            self.assertTrue(ended, "the endpoint said that its candidates ended")
            code, _, _ = wp.http("PATCH", session, b"a=end-of-candidates\r\n",
                                 {"Content-Type": frag, "If-Match": "*"})
            self.assertEqual(code, 204)
            _, _, status = wp.http("GET", session)
            self.assertEqual(json.loads(status)["candidatesTaken"], taken)
            before = r.frames
            wp.wait_until(lambda: r.frames > before + 10, TIMEOUT, "the viewer still decodes")
        self.assertEqual(ep.code, 0, ep.err)

    def test_a_closed_tab_ends_its_session(self):
        # A closed tab says nothing: its session ends once the peer has been unheard for
        # --peer-timeout (5 s here).
        with Endpoint(args=["--peer-timeout", "5"]) as ep:
            with Browser(ep.base + "/") as b:
                first = b.wait(lambda s: s["framesDecoded"] > 0)
                self.assertIsNotNone(first)
            deadline = time.monotonic() + 5 + 15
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


    def test_slow_and_idle_clients_starve_no_viewer_and_ctrl_c_still_ends_it(self):
        # 500 idle and 50 dripping connections from 127.0.0.2 and up, 25 from each address (under
        # the per-address cap), the viewer from 127.0.0.1.
        aiortc = wp.setup_aiortc()
        with Endpoint() as ep, wp.Viewers(aiortc) as viewers, \
                Attack(ep.port, idle=500, drip=50, per_address=25) as attack:
            opened = time.monotonic()
            wp.wait_until(lambda: open_fds(ep.proc.pid) > 550, 5, "the server holds them all")
            for round in range(2):
                with self.subTest(round=round):
                    pc, r, location = viewers.view(ep.base + "/whep")
                    wp.wait_until(lambda: r is not None and r.frames >= 15, TIMEOUT, "frames")
                    got, _, _ = ep.http("DELETE", location)
                    self.assertEqual(got, 200)
                # Past the read deadline every connection has been cut (and opened again).
                wp.wait_until(lambda: attack.cut >= 550, max(1, 10 - (time.monotonic() - opened)),
                              "the server cuts the idle and dripping connections")
            # One address gets at most its share of connections; the viewer's address is not
            # held up by it.
            refused = 0
            held = []
            for _ in range(40):
                s = socket.create_connection(("127.0.0.1", ep.port), 5,
                                             source_address=("127.0.0.99", 0))
                held.append(s)
            time.sleep(0.3)  # every one accepted or refused before any ends
            for s in held:
                s.sendall(request(ep.port, "GET", "/"))
                s.settimeout(5)
                try:
                    refused += s.recv(12) == b""
                except ConnectionResetError:
                    refused += 1
            for s in held:
                s.close()
            self.assertGreaterEqual(refused, 40 - 32)
            self.assertLess(refused, 40)
            got, _, _ = ep.http("GET", "/")
            self.assertEqual(got, 200)
            # A kept-alive connection takes 100 requests, the last answered with its close.
            with socket.create_connection(("127.0.0.1", ep.port), 5) as s:
                f = s.makefile("rb")
                for n in range(1, 101):
                    s.sendall(request(ep.port, "GET", "/", keep_alive=True))
                    status = f.readline()
                    head = {}
                    for line in iter(f.readline, b"\r\n"):
                        k, _, v = line.decode().partition(":")
                        head[k.strip().lower()] = v.strip()
                    f.read(int(head["content-length"]))
                    self.assertIn(b" 200 ", status)
                    self.assertEqual(head.get("connection") == "close", n == 100, n)
                self.assertEqual(f.read(1), b"", "closed after the 100th")
            # Ctrl+C while the dripping goes on.
            asked = ep.interrupt()
            code, out, err = ep.stop()
            self.assertLess(time.monotonic() - asked, 3, "time to end after Ctrl+C")
        self.assertEqual(code, 0, err)

    def test_bodies_and_headers_are_bounded_and_errors_echo_nothing(self):
        aiortc = wp.setup_aiortc()
        with Endpoint() as ep, wp.Viewers(aiortc) as viewers:
            pc, r, _ = viewers.view(ep.base + "/whep")
            wp.wait_until(lambda: r.frames >= 15, TIMEOUT, "frames")
            baseline = rss_kib(ep.proc.pid)
            sdp = ("Content-Type", "application/sdp")
            mib = b"100000\r\n" + bytes(1 << 20) + b"\r\n"
            # ThreadSanitizer's server takes longer than the read deadline over 512 MiB.
            big = 512 if REALTIME else 64
            cases = [
                # name, head, chunks, status, text of the body
                ("%d MiB chunked" % big,
                 request(ep.port, "POST", "/whep", [sdp, ("Transfer-Encoding", "chunked")]),
                 itertools.chain(itertools.repeat(mib, big), [b"0\r\n\r\n"]), 413, "larger than"),
                ("a length over the cap, no body sent",
                 request(ep.port, "POST", "/whep", [sdp, ("Content-Length", "1000000000000")]),
                 (), 413, "larger than"),
                ("brotli", request(ep.port, "POST", "/whep", [sdp, ("Content-Encoding", "br")],
                                   b"\x1b\xff\x07"), (), 415, "compressed"),
                ("gzip", request(ep.port, "POST", "/whep", [sdp, ("Content-Encoding", "gzip")],
                                 b"\x1f\x8b"), (), 415, "compressed"),
                ("a longer media type",
                 request(ep.port, "POST", "/whep", [("Content-Type", "application/sdpfoo")],
                         b"v=0\r\n"), (), 415, "application/sdp"),
                ("parameters after the type", request(
                    ep.port, "POST", "/whep", [("Content-Type", "application/SDP; charset=utf-8")],
                    b"hello"), (), 400, "session description"),
                ("1,000 header fields",
                 request(ep.port, "GET", "/", [("X-%d" % i, "y") for i in range(1000)]), (), 431,
                 None),
                ("a 40 KB header field", request(ep.port, "GET", "/", [("X-Big", "a" * 40000)]),
                 (), 431, None),
                ("an id with CR/LF", request(ep.port, "DELETE", "/whep/%0d%0aSet-Cookie:%20x"), (),
                 404, "no such session\n"),
                ("an id of other bytes", request(ep.port, "GET", "/whep/%FF%FE%3Cb%3E"), (), 404,
                 "no such session\n"),
            ]
            for name, head, chunks, status, text in cases:
                with self.subTest(name):
                    got, headers, body = raw(ep.port, head, chunks)
                    self.assertEqual(got, status, body[:200])
                    if text is not None:
                        self.assertIn(text, body.decode())
                    if status == 404:
                        self.assertEqual(body.decode(), text, "nothing of the request echoed")
                    before = r.frames
                    wp.wait_until(lambda: r.frames > before, TIMEOUT, "the viewer still decodes")
            # Nothing of the large bodies stayed.
            self.assertLess(rss_kib(ep.proc.pid) - baseline, 32 * 1024, "RSS growth in KiB")
        self.assertEqual(ep.code, 0, ep.err)

    def test_a_session_id_cannot_be_foretold_from_earlier_ones(self):
        # Were ids two outputs of a Mersenne Twister each, the next viewer's (the 157th id drawn)
        # would follow from ids 1, 2 and 79: a client makes those sessions itself and has the ids
        # between drawn by offers that fail. The next viewer's id must not be among the guesses.
        aiortc = wp.setup_aiortc()
        loop = wp.AioLoop()
        try:
            async def offer():
                pc = aiortc.RTCPeerConnection()
                pc.addTransceiver("video", direction="recvonly")
                await pc.setLocalDescription(await pc.createOffer())
                await wp.gathered(pc)
                sdp = pc.localDescription.sdp
                await pc.close()
                return sdp
            sdp = loop.run(offer()).encode()
        finally:
            loop.close()
        kind = {"Content-Type": "application/sdp"}
        ids = {}
        with Endpoint() as ep:
            for n in range(157):
                if n not in (0, 1, 78, 156):
                    got, _, _ = ep.http("POST", "/whep", b"v=0\r\n", kind)
                    self.assertEqual(got, 400)
                    continue
                got, headers, _ = ep.http("POST", "/whep", sdp, kind)
                self.assertEqual(got, 201)
                location = headers["Location"]
                self.assertRegex(location, r"^/whep/[0-9a-f]{32}$")
                ids[n] = location[len("/whep/"):]
                got, _, _ = ep.http("DELETE", location)
                self.assertEqual(got, 200)
        self.assertEqual(len(set(ids.values())), 4)
        guesses = set()
        for first in (0, 1):  # which half of an id was drawn first
            words = {}
            for n, h in ids.items():
                halves = [int(h[:16], 16), int(h[16:], 16)]
                words[2 * n], words[2 * n + 1] = halves[first], halves[1 - first]
            a, b = mt19937_64_output(words, 312), mt19937_64_output(words, 313)
            guesses.add("%016x%016x" % ((a, b) if first == 0 else (b, a)))
        self.assertNotIn(ids[156], guesses)
        self.assertEqual(ep.code, 0, ep.err)

    def test_a_token_and_a_viewer_cap_decide_who_joins(self):
        aiortc = wp.setup_aiortc()
        token = "k7Qw-secret.token_9"
        sdp = {"Content-Type": "application/sdp"}
        auth = {"Authorization": "Bearer " + token}
        with Endpoint(args=["--max-viewers", "1"], env={"LUMORA_WHEP_TOKEN": token}) as ep, \
                wp.Viewers(aiortc) as viewers:
            for name, headers in [
                ("none", {}),
                ("another token", {"Authorization": "Bearer nope"}),
                ("a prefix of it", {"Authorization": "Bearer " + token[:-1]}),
                ("longer", {"Authorization": "Bearer " + token + "x"}),
                ("another scheme", {"Authorization": "Basic " + token}),
            ]:
                with self.subTest(name):
                    got, h, body = ep.http("POST", "/whep", b"v=0\r\n", dict(sdp, **headers))
                    self.assertEqual(got, 401, body)
                    self.assertEqual(h.get("WWW-Authenticate"), "Bearer")
            pc, r, location = viewers.view(ep.base + "/whep", headers=auth)
            wp.wait_until(lambda: r.frames >= 15, TIMEOUT, "frames")
            # One viewer is all it takes: the next waits.
            got, h, body = ep.http("POST", "/whep", b"v=0\r\n", dict(sdp, **auth))
            self.assertEqual(got, 503, body)
            self.assertTrue(h.get("Retry-After", "").isdigit(), h)
            # The session's URL is what reading and ending it takes.
            got, _, _ = ep.http("GET", location)
            self.assertEqual(got, 200)
            got, _, _ = ep.http("DELETE", "/whep/" + "0" * 32)
            self.assertEqual(got, 404)
            got, _, _ = ep.http("DELETE", location)
            self.assertEqual(got, 200)
            pc, r, _ = viewers.view(ep.base + "/whep", headers=auth)
            wp.wait_until(lambda: r.frames >= 15, TIMEOUT, "the next viewer's frames")
        self.assertEqual(ep.code, 0, ep.err)
        self.assertNotIn(token, ep.out + ep.err)

    def test_hosts_and_origins_it_answers_for_and_cors_on_every_reply(self):
        with Endpoint(args=["--host", "cam.example", "--allow-origin", "https://app.example"]) as ep:
            own = ep.base
            port = ep.port
            sdp = ("Content-Type", "application/sdp")
            cases = [
                # name, method, path, headers, status, Access-Control-Allow-Origin
                ("a name it does not answer for", "GET", "/", [("Host", "evil.example:%d" % port)],
                 421, own),
                ("its address on another port", "GET", "/", [("Host", "127.0.0.1")], 421, own),
                ("localhost", "GET", "/", [("Host", "localhost:%d" % port)], 200,
                 "http://localhost:%d" % port),
                ("IPv6 loopback", "GET", "/", [("Host", "[::1]:%d" % port)], 200,
                 "http://[::1]:%d" % port),
                ("a --host name", "GET", "/", [("Host", "cam.example")], 200, "http://cam.example"),
                ("a page of another origin posts", "POST", "/whep",
                 [sdp, ("Origin", "http://evil.example")], 403, own),
                ("a page of another origin reads", "GET", "/", [("Origin", "http://evil.example")],
                 200, own),
                ("an allowed origin posts", "POST", "/whep", [sdp, ("Origin", "https://app.example")],
                 400, "https://app.example"),
                ("its own page posts", "POST", "/whep", [sdp, ("Origin", own)], 400, own),
                ("preflight", "OPTIONS", "/whep", [("Origin", "https://app.example")], 204,
                 "https://app.example"),
                ("nothing there", "GET", "/nothing", [], 404, own),
                ("another method", "PUT", "/whep", [], 405, own),
            ]
            for name, method, path, headers, status, origin in cases:
                with self.subTest(name):
                    got, h, body = raw(port, request(port, method, path, headers, b"v=0\r\n"
                                                     if method == "POST" else b""))
                    self.assertEqual(got, status, body)
                    names = [k for k, _ in h]
                    for c in CORS_HEADERS:
                        self.assertEqual(names.count(c), 1, "%s once: %s" % (c, h))
                    self.assertEqual(dict(h)["access-control-allow-origin"], origin)
                    self.assertNotIn("*", dict(h)["access-control-allow-origin"])
        self.assertEqual(ep.code, 0, ep.err)
        self.assertNotIn("warning", ep.err, "loopback needs no warning")

    def test_an_exposed_server_warns_of_what_it_exposes(self):
        for name, env, warning in [
            ("no token", {}, "anyone on the network can watch"),
            ("a token without TLS", {"LUMORA_WHEP_TOKEN": "t"}, "in the clear"),
        ]:
            with self.subTest(name):
                port = wp.free_port()
                with Endpoint(argv=[TOOL, "--listen", "0.0.0.0:%d" % port], port=port,
                              env=env) as ep:
                    got, _, _ = ep.http("GET", "/")
                    self.assertEqual(got, 200)
                self.assertEqual(ep.code, 0, ep.err)
                self.assertIn(warning, ep.err)
                self.assertNotIn("warning: ", ep.err.replace("warning: ", "", 1))

    def test_chromium_plays_over_https_with_the_token_from_the_fragment(self):
        token = "fragment-token-42"
        with tempfile.TemporaryDirectory() as d:
            cert, key, spki = make_certificate(d)
            with Endpoint(args=["--tls-cert", cert, "--tls-key", key, "--token", token],
                          tls=trusting(cert)) as ep:
                got, _, _ = ep.http("POST", "/whep", b"v=0\r\n", {"Content-Type": "application/sdp"})
                self.assertEqual(got, 401)
                with Browser(ep.base + "/#token=" + token,
                             ["--ignore-certificate-errors-spki-list=" + spki]) as b:
                    check_plays(self, b, seconds=2)
        self.assertEqual(ep.code, 0, ep.err)
        self.assertIn("joined", ep.out)
        self.assertNotIn(token, ep.out + ep.err)

    def test_the_readme_systemd_unit_runs_as_written(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")) as f:
            readme = f.read()
        unit = next(b for b in re.findall(r"```ini\n(.*?)```", readme, re.S) if "[Service]" in b)
        settings = re.findall(r"(?m)^(\w+)=(.*)$", unit)
        values = {}
        for k, v in settings:
            values.setdefault(k, []).append(v)
        self.assertEqual(values.get("Restart"), ["on-failure"])
        self.assertTrue(values.get("DynamicUser") == ["yes"] or "User" in values, values)
        aiortc = wp.setup_aiortc()
        token = "unit-token-from-a-credential"
        with tempfile.TemporaryDirectory() as d:
            cert, key, _ = make_certificate(d)
            creds = os.path.join(d, "credentials")
            os.mkdir(creds)
            made = {"token": token + "\n"}
            for name, path in (("cert.pem", cert), ("key.pem", key)):
                with open(path) as f:
                    made[name] = f.read()
            for credential in values.get("LoadCredential", []):
                name = credential.split(":", 1)[0]
                with open(os.path.join(creds, name), "w") as f:
                    f.write(made[name])
            argv = shlex.split(values["ExecStart"][0].replace("${CREDENTIALS_DIRECTORY}", creds))
            self.assertEqual(os.path.basename(argv[0]), "lumora-whep")
            port = int(argv[argv.index("--listen") + 1].rsplit(":", 1)[1])
            with Endpoint(argv=[TOOL] + argv[1:], port=port, tls=trusting(cert)) as ep, \
                    wp.Viewers(aiortc) as viewers:
                got, _, _ = ep.http("POST", "/whep", b"v=0\r\n", {"Content-Type": "application/sdp"})
                self.assertEqual(got, 401)
                pc, r, _ = viewers.view(ep.base + "/whep", context=ep.tls,
                                        headers={"Authorization": "Bearer " + token})
                wp.wait_until(lambda: r.frames >= 15, TIMEOUT, "frames")
                # systemd stops a unit with SIGTERM.
                asked = time.monotonic()
                ep.proc.send_signal(signal.SIGTERM)
                code, out, err = ep.stop()
                self.assertLess(time.monotonic() - asked, 3)
        self.assertEqual(code, 0, err)
        self.assertNotIn("warning", err)
        self.assertNotIn(token, out + err)

if __name__ == "__main__":
    program.main(tool=TOOL, private_network=True)
