#!/usr/bin/env python3
"""End-to-end tests of `lumora-whip`: it publishes the virtual camera and microphone to a WHIP
endpoint made of aiortc, which decodes what it receives; and against endpoints written here that
misbehave (redirect elsewhere, echo the request, stay silent, drip, send a huge answer), over plain
HTTP and over TLS with a certificate authority that the test makes.

    LUMORA_WHIP=build/tools/lumora-whip/lumora-whip python3 tests/lumora_whip_test.py [Test.test_x]

Each run re-executes itself in a network namespace of its own with only loopback up, where
127.0.0.2 is another host. Exit status 77 when every test run was skipped.
"""

import collections
import datetime
import http.server
import json
import os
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
from program import TIMEOUT, Program  # noqa: E402

TOOL = os.path.abspath(os.environ.get("LUMORA_WHIP", "build/tools/lumora-whip/lumora-whip"))
# ThreadSanitizer slows the programs below real time: rates are then not checked.
REALTIME = os.environ.get("LUMORA_REALTIME", "1") == "1"
PROMPT = 5  # seconds within which the program ends after Ctrl+C
HUGE = 512 << 20  # bytes of the answer that is too large


def env_with(**extra):
    env = program.env(LUMORA_VIRTUAL_CAMERA="pattern")
    env.pop("LUMORA_WHIP_TOKEN", None)
    env.update(extra)
    return env


def finish(publisher):
    """Waits for the end of `publisher`; (status, standard output and error as one text)."""
    code, out, err = publisher.finish()
    return code, out.decode(errors="replace") + err.decode(errors="replace")


def finish_promptly(test, publisher, since):
    """Waits for the end of `publisher`, which must come within PROMPT seconds of `since`."""
    code, output = finish(publisher)
    test.assertLess(time.monotonic() - since, PROMPT, "ended %.1f s late: %s" %
                    (time.monotonic() - since, output))
    return code, output


Request = collections.namedtuple("Request", "method path authorization")


class Endpoint:
    """An HTTP server on `host` (over TLS with `tls`, an ssl.SSLContext) whose replies the test
    chooses: `post` and `delete` are behaviours, called with (endpoint, handler, path). Records
    every request it gets; a behaviour that holds its connection ends when the endpoint closes."""

    def __init__(self, post=None, delete=None, host="127.0.0.1", tls=None, patch=None):
        self.post = post
        self.delete = delete or reply(200)
        self.patch = patch or reply(204)
        self.requests = []
        self.released = threading.Event()
        self.sent = 0  # bytes of reply bodies written by the behaviours that count them
        self.wrote = threading.Event()  # such a behaviour stopped writing
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                endpoint._handle(self, endpoint.post)

            def do_DELETE(self):
                endpoint._handle(self, endpoint.delete)

            def do_PATCH(self):
                endpoint._handle(self, endpoint.patch)

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.server.daemon_threads = True
        self.server.handle_error = lambda request, address: None  # a client that went away
        if tls is not None:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        scheme = "https" if tls is not None else "http"
        self.origin = "%s://%s:%d" % (scheme, host, self.server.server_address[1])
        self.url = self.origin + "/whip"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _handle(self, handler, behaviour):
        length = int(handler.headers.get("Content-Length") or 0)
        handler.body = handler.rfile.read(length) if length else b""
        self.requests.append(Request(handler.command, handler.path,
                                     handler.headers.get("Authorization")))
        behaviour(self, handler, handler.path)

    def methods(self):
        return [r.method for r in self.requests]

    def seen(self):
        """The requests as tuples, a run of equal ones (the PATCHes of trickle ICE) as one."""
        out = []
        for r in self.requests:
            if not out or out[-1] != tuple(r):
                out.append(tuple(r))
        return out

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def reply(status, body=b"", headers=None):
    def behaviour(ep, h, path):
        h.send_response(status)
        for k, v in (headers or {}).items():
            h.send_header(k, v)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)
    return behaviour


def by_path(behaviours):
    return lambda ep, h, path: behaviours[path](ep, h, path)


def echo_headers(status, as_location=False):
    """Replies with every request header in a JSON body, as echo services do."""
    def behaviour(ep, h, path):
        headers = {k: v for k, v in sorted(h.headers.items())}
        body = json.dumps({"headers": headers}).encode()
        extra = {"Location": h.headers.get("Authorization", "") if as_location else "session/1"}
        reply(status, body, extra)(ep, h, path)
    return behaviour


def silent(ep, h, path):
    """Takes the request and never answers."""
    ep.released.wait(60)


def drip(ep, h, path):
    """Starts an answer that never ends: a byte every 0.2 s."""
    h.send_response(201)
    h.send_header("Content-Type", "application/sdp")
    h.send_header("Content-Length", "4000")
    h.end_headers()
    try:
        while not ep.released.wait(0.2):
            h.wfile.write(b"v")
            ep.sent += 1
    except OSError:
        pass


def huge(framing):
    """A 201 answer of HUGE bytes, framed by a length, by chunks or by the end of the connection;
    or ("headers") one with endless headers. Counts the bytes it gets out."""
    def behaviour(ep, h, path):
        chunk = b"a=x" * 21845 + b"\r\n"
        try:
            if framing == "headers":
                h.send_response(201)
                h.flush_headers()
                while ep.sent < HUGE and not ep.released.is_set():
                    h.wfile.write(b"X-Filler: " + b"y" * 1000 + b"\r\n")
                    ep.sent += 1012
                return
            h.send_response(201)
            h.send_header("Content-Type", "application/sdp")
            if framing == "length":
                h.send_header("Content-Length", str(HUGE))
            elif framing == "chunked":
                h.send_header("Transfer-Encoding", "chunked")
            else:
                h.send_header("Connection", "close")
            h.end_headers()
            while ep.sent < HUGE and not ep.released.is_set():
                data = chunk if framing != "chunked" else b"%x\r\n%s\r\n" % (len(chunk), chunk)
                h.wfile.write(data)
                ep.sent += len(chunk)
        except OSError:
            pass
        finally:
            ep.wrote.set()
    return behaviour


class Answerer:
    """Answers offers with aiortc and decodes the video it then receives (`receivers`)."""

    def __init__(self, aiortc):
        self.aiortc = aiortc
        self.loop = wp.AioLoop()
        self.pcs = []
        self.receivers = []

    def behaviour(self, location):
        def answer(ep, h, path):
            sdp = self.loop.run(self._answer(h.body.decode()))
            reply(201, sdp.encode(), {"Content-Type": "application/sdp",
                                      "Location": location})(ep, h, path)
        return answer

    def trickle(self, ep, h, path):
        """Takes a trickle ICE fragment for the last connection answered."""
        self.loop.run(wp.add_fragment(self.aiortc, self.pcs[-1], h.body.decode()))
        reply(204)(ep, h, path)

    async def _answer(self, offer):
        pc = self.aiortc.RTCPeerConnection()
        self.pcs.append(pc)

        @pc.on("track")
        def on_track(track):
            if track.kind == "video":
                self.receivers.append(wp.Receiver(track))

        await pc.setRemoteDescription(self.aiortc.RTCSessionDescription(sdp=offer, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        await wp.gathered(pc)
        return pc.localDescription.sdp

    def close(self):
        for pc in self.pcs:
            self.loop.run(pc.close())
        self.loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SilentListener:
    """A TCP port that takes connections and says nothing: a TLS handshake with it never ends."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.accepted = []
        self.url = "https://127.0.0.1:%d/whip" % self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            while True:
                self.accepted.append(self.sock.accept()[0])
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.accepted:
            c.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def make_tls(directory):
    """A certificate authority and a server certificate it signs for 127.0.0.1, in `directory`;
    (the server's ssl.SSLContext, the path of the authority's certificate)."""
    try:
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID
    except ImportError as e:
        raise unittest.SkipTest("python3-cryptography is missing: %s" % e)
    import ipaddress

    now = datetime.datetime.now(datetime.timezone.utc)

    def cert(subject, issuer, key, sign_key, ca):
        b = (x509.CertificateBuilder()
             .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
             .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(now - datetime.timedelta(hours=1))
             .not_valid_after(now + datetime.timedelta(days=1))
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if not ca:
            b = b.add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        return b.sign(sign_key, hashes.SHA256())

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = cert("lumora test authority", "lumora test authority", ca_key, ca_key, True)
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = cert("127.0.0.1", "lumora test authority", key, ca_key, False)
    pem = serialization.Encoding.PEM
    ca_path = os.path.join(directory, "ca.pem")
    with open(ca_path, "wb") as f:
        f.write(ca.public_bytes(pem))
    chain, key_path = os.path.join(directory, "server.pem"), os.path.join(directory, "key.pem")
    with open(chain, "wb") as f:
        f.write(leaf.public_bytes(pem))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(chain, key_path)
    return ctx, ca_path


def blocks_sigint(pid):
    """Whether process `pid` has SIGINT blocked (it then waits for it on a thread of its own)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return int(line.split()[1], 16) & (1 << (2 - 1)) != 0
    except OSError:
        pass
    return False


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read()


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
        # Trickle ICE: the offer went before gathering ended, and the candidates after it in
        # fragments to the session, each for the ICE session of the 201, the last one saying that
        # gathering is over.
        self.assertEqual(ep.methods, ["POST"] + ["PATCH"] * len(ep.patches) + ["DELETE"])
        self.assertNotIn("a=end-of-candidates", ep.offer)
        self.assertIn("a=ice-options:trickle", ep.offer)
        self.assertTrue(ep.patches)
        for if_match, kind, body in ep.patches:
            self.assertEqual((if_match, kind), ('"1"', "application/trickle-ice-sdpfrag"))
            self.assertIn("a=ice-ufrag:", body)
            self.assertIn("a=mid:", body)
        self.assertIn("a=end-of-candidates", ep.patches[-1][2])
        self.assertEqual(sum(b.count("a=end-of-candidates") for _, _, b in ep.patches), 1)

    def test_an_endpoint_without_trickle_ice_gets_a_whole_offer(self):
        aiortc = wp.setup_aiortc()
        with wp.WhipEndpoint(aiortc, trickle=False) as ep, Program(
            [TOOL, ep.url, "--no-audio"], env_with()
        ) as publisher:
            publisher.wait_for(b"Publishing")
            wp.wait_until(lambda: ep.receiver is not None and ep.receiver.frames >= 30, TIMEOUT,
                          "30 decoded frames")
            # The first PATCH is refused (501): that session is deleted, and the offer goes again
            # with every candidate and their end, and no PATCH after it.
            self.assertEqual(ep.methods, ["POST", "PATCH", "DELETE", "POST"])
            self.assertIn("a=end-of-candidates", ep.offers[-1])
            self.assertIn("a=candidate:", ep.offers[-1])
            publisher.interrupt()
            code, output = finish(publisher)
        self.assertEqual(code, 0, output)
        self.assertEqual(ep.methods, ["POST", "PATCH", "DELETE", "POST", "DELETE"])
        self.assertIn("takes no trickle ICE", output)

    def test_a_narrow_link_brings_the_encoding_down_to_what_it_carries(self):
        aiortc = wp.setup_aiortc()

        # UDP on loopback beyond 62 kbytes/s, just under 500 kbit/s, is dropped; nothing queues.
        # The counters say how much UDP there was and how much of it was dropped.
        limit = ("table inet lumora_whip_test {\n chain out {\n"
                 "  type filter hook output priority 0;\n"
                 "  meta l4proto udp counter\n"
                 "  meta l4proto udp limit rate over 62 kbytes/second counter drop\n }\n}\n")

        def counted():
            listed = subprocess.run(["nft", "-j", "list", "table", "inet", "lumora_whip_test"],
                                    capture_output=True, text=True, check=True, timeout=TIMEOUT)
            packets = [e["packets"] for item in json.loads(listed.stdout)["nftables"]
                       for e in item.get("rule", {}).get("expr", []) if "counter" in e
                       for e in [e["counter"]]]
            return packets[0], packets[1]  # all UDP, dropped

        with wp.WhipEndpoint(aiortc) as ep, Program([TOOL, ep.url, "--no-audio"],
                                                    env_with()) as publisher:
            wp.wait_until(lambda: ep.receiver is not None and ep.receiver.frames >= 30, TIMEOUT,
                          "decoded frames")
            subprocess.run(["nft", "-f", "-"], input=limit, text=True, check=True,
                           timeout=TIMEOUT)
            try:
                time.sleep(5)  # the encoding comes down from 1 Mbit/s
                sent, dropped = counted()
                frames = ep.receiver.frames
                time.sleep(10)
                sent2, dropped2 = counted()
                frames2 = ep.receiver.frames
            finally:
                subprocess.run(["nft", "delete", "table", "inet", "lumora_whip_test"],
                               check=True, timeout=TIMEOUT)
            publisher.interrupt()
            code, output = finish(publisher)
        self.assertEqual(code, 0, output)
        self.assertGreater(frames2, frames, "the picture goes on")
        got, missing = sent2 - sent, dropped2 - dropped
        self.assertGreater(got, 0)
        # Sent at 1 Mbit/s, half of it would be dropped. (Below real time, as under
        # ThreadSanitizer, the rates are not the camera's: only the picture is checked.)
        if REALTIME:
            self.assertLess(missing / got, 0.2, "%d of %d packets dropped" % (missing, got))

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
        for args in ([], ["ftp://example/whip"], ["http://"], ["http://h/whip", "--bogus"],
                     ["http://h/whip", "--token"], ["http://h/whip", "--token", "a", "--token", "b"],
                     ["http://h/whip", "--timeout", "0"], ["http://h/whip", "--timeout", "x"],
                     ["http://h/whip", "--timeout=-1"], ["http://h/whip", "--timeout", "nan"],
                     ["http://h/whip", "--ca-file", "/nonexistent/ca.pem"]):
            with self.subTest(args=args):
                code, output = finish(Program([TOOL] + args, env_with()))
                self.assertEqual(code, 2, output)
                self.assertTrue(output.strip(), "an explanation")

    def test_the_token_goes_to_the_endpoints_origin_alone(self):
        aiortc = wp.setup_aiortc()
        token = "origin-bound-token"
        bearer = "Bearer " + token
        # The other origin's host, how the endpoint at 127.0.0.1 and the other origin answer (given
        # the two endpoints and the aiortc answerer), then the requests each must have seen: the
        # trickle ICE fragments (PATCH) and the DELETE go to the session, with the token only on
        # the endpoint's origin.
        cases = [
            ("302 to another host", "127.0.0.2",
             lambda first, other, a: (reply(302, headers={"Location": other.url}),
                                      a.behaviour("session/1")),
             [("POST", "/whip", bearer)],
             [("POST", "/whip", None), ("PATCH", "/session/1", None),
              ("DELETE", "/session/1", None)]),
            ("307 to another host", "127.0.0.2",
             lambda first, other, a: (reply(307, headers={"Location": other.url}),
                                      a.behaviour("/whip/session/1")),
             [("POST", "/whip", bearer)],
             [("POST", "/whip", None), ("PATCH", "/whip/session/1", None),
              ("DELETE", "/whip/session/1", None)]),
            ("307 to another port of the same host", "127.0.0.1",
             lambda first, other, a: (reply(307, headers={"Location": other.url}),
                                      a.behaviour("/whip/session/1")),
             [("POST", "/whip", bearer)],
             [("POST", "/whip", None), ("PATCH", "/whip/session/1", None),
              ("DELETE", "/whip/session/1", None)]),
            ("a session on another host", "127.0.0.2",
             lambda first, other, a: (a.behaviour(other.origin + "/whip/session/1"), None),
             [("POST", "/whip", bearer)],
             [("PATCH", "/whip/session/1", None), ("DELETE", "/whip/session/1", None)]),
            ("307 on the same origin", "127.0.0.2",
             lambda first, other, a: (by_path({
                 "/whip": reply(307, headers={"Location": "/next/whip"}),
                 "/next/whip": a.behaviour("session/1")}), None),
             [("POST", "/whip", bearer), ("POST", "/next/whip", bearer),
              ("PATCH", "/next/session/1", bearer), ("DELETE", "/next/session/1", bearer)],
             []),
        ]
        for name, other_host, behaviours, first_sees, other_sees in cases:
            with self.subTest(name), Answerer(aiortc) as answerer, \
                    Endpoint(host=other_host) as other, Endpoint() as first:
                first.post, other.post = behaviours(first, other, answerer)
                first.patch = other.patch = answerer.trickle
                with Program([TOOL, first.url, "--no-audio"],
                             env_with(LUMORA_WHIP_TOKEN=token)) as publisher:
                    publisher.wait_for(b"Publishing")
                    wp.wait_until(lambda: answerer.receivers and
                                  answerer.receivers[0].frames >= 5, TIMEOUT, "decoded frames")
                    publisher.interrupt()
                    code, output = finish(publisher)
                self.assertEqual(code, 0, output)
                self.assertEqual(other.seen(), other_sees)
                self.assertEqual(first.seen(), first_sees)
                self.assertNotIn(token, output)

    def test_over_https_only_a_trusted_certificate_and_no_redirect_to_plain_http(self):
        aiortc = wp.setup_aiortc()
        token = "tls-only-token"
        with tempfile.TemporaryDirectory() as d:
            tls, ca = make_tls(d)
            with Answerer(aiortc) as answerer, Endpoint(tls=tls) as secure:
                secure.post = answerer.behaviour("/whip/session/1")
                with Program([TOOL, secure.url, "--no-audio", "--ca-file", ca],
                             env_with(LUMORA_WHIP_TOKEN=token)) as publisher:
                    publisher.wait_for(b"Publishing")
                    publisher.interrupt()
                    code, output = finish(publisher)
                self.assertEqual(code, 0, output)
                self.assertEqual(secure.seen(),
                                 [("POST", "/whip", "Bearer " + token),
                                  ("PATCH", "/whip/session/1", "Bearer " + token),
                                  ("DELETE", "/whip/session/1", "Bearer " + token)])
            # (case, options, whether the TLS endpoint gets the offer, what the message says)
            for name, args, trusted, says in [
                ("an authority it was not given", [], False, "certificate"),
                ("a redirect to plain http", ["--ca-file", ca], True, "redirect"),
            ]:
                with self.subTest(name), Endpoint() as plain, Endpoint(tls=tls) as secure:
                    plain.post = reply(201, b"v=0\r\n", {"Location": "/whip/session/1"})
                    secure.post = reply(307, headers={"Location": plain.url})
                    code, output = finish(Program([TOOL, secure.url, "--no-audio"] + args,
                                                  env_with(LUMORA_WHIP_TOKEN=token)))
                    self.assertEqual(code, 2, output)
                    self.assertIn(says, output.lower())
                    self.assertEqual(plain.requests, [], "nothing goes over plain http")
                    self.assertEqual([tuple(r) for r in secure.requests],
                                     [("POST", "/whip", "Bearer " + token)] if trusted else [])
                    self.assertNotIn(token, output)

    def test_an_endpoint_that_echoes_the_request_never_gets_the_token_printed(self):
        token = "echoed-tok/en+x="
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "token")
            with open(path, "w") as f:
                f.write(token + "\n")
            # (case, how the endpoint answers, how the token is given, what the message says)
            for name, behaviour, args, env, says in [
                ("a refusal", echo_headers(401), [], {"LUMORA_WHIP_TOKEN": token}, "HTTP 401"),
                ("an answer", echo_headers(201), ["--token-file", path], {}, "answer"),
                ("the session's Location", echo_headers(201, as_location=True),
                 ["--token", token], {}, "answer"),
            ]:
                with self.subTest(name), Endpoint(behaviour) as ep:
                    code, output = finish(Program([TOOL, ep.url, "--no-audio"] + args,
                                                  env_with(**env)))
                    self.assertEqual(code, 2, output)
                    self.assertIn(says, output)
                    self.assertEqual(ep.requests[0].authorization, "Bearer " + token)
                    self.assertNotIn(token, output)
                    self.assertNotIn(token.replace("/", "\\/"), output)

    def test_the_token_stays_out_of_the_process_list_and_a_bad_token_file_is_named(self):
        token = "never-in-the-process-list"
        with tempfile.TemporaryDirectory() as d, Endpoint(silent) as ep:
            path = os.path.join(d, "token")
            with open(path, "w") as f:
                f.write(token + "\r\n")
            for name, args, env in [
                ("--token", ["--token", token], {}),
                ("--token=", ["--token=" + token], {}),
                ("--token-file", ["--token-file", path], {}),
                ("the environment", [], {"LUMORA_WHIP_TOKEN": token}),
            ]:
                with self.subTest(name):
                    seen = len(ep.requests)
                    with Program([TOOL, ep.url, "--no-audio"] + args, env_with(**env)) as p:
                        wp.wait_until(lambda: len(ep.requests) > seen, TIMEOUT, "the offer")
                        self.assertEqual(ep.requests[-1].authorization, "Bearer " + token)
                        self.assertNotIn(token.encode(), cmdline(p.proc.pid))
                        code, output = finish_promptly(self, p, p.interrupt())
                    self.assertEqual(code, 0, output)
                    self.assertNotIn(token, output)
                    if name in ("--token", "--token="):
                        self.assertIn("--token-file", output, "a word against --token")
            empty, blank = os.path.join(d, "empty"), os.path.join(d, "blank")
            open(empty, "w").close()
            with open(blank, "w") as f:
                f.write("\n")
            spaced = os.path.join(d, "spaced")
            with open(spaced, "w") as f:
                f.write("two words\n")
            seen = len(ep.requests)
            for args, says in [
                (["--token-file", os.path.join(d, "missing")], "No such file"),
                (["--token-file", d], "Is a directory"),
                (["--token-file", empty], "is empty"),
                (["--token-file", blank], "is empty"),
                (["--token-file", spaced], "cannot go in an HTTP header"),
                (["--token-file", path, "--token", token], "not both"),
                (["--token", "a\r\nX-Injected: 1"], "cannot go in an HTTP header"),
            ]:
                with self.subTest(args=args):
                    code, output = finish(Program([TOOL, ep.url] + args, env_with()))
                    self.assertEqual(code, 2, output)
                    self.assertIn(says, output)
                    self.assertNotIn(token, output)
            self.assertEqual(len(ep.requests), seen, "nothing was sent")

    def test_ctrl_c_ends_it_promptly_at_every_stage(self):
        aiortc = wp.setup_aiortc()
        # (stage, the server (given the answerer), the moment to wait for before Ctrl+C, whether a
        # second Ctrl+C follows once the session's DELETE has arrived)
        cases = [
            ("while it starts", lambda a: Endpoint(silent),
             lambda p, srv: wp.wait_until(lambda: blocks_sigint(p.proc.pid), TIMEOUT,
                                          "SIGINT blocked"), False),
            ("while connecting", lambda a: SilentListener(),
             lambda p, srv: wp.wait_until(lambda: srv.accepted, TIMEOUT, "a connection"), False),
            ("while waiting for the answer", lambda a: Endpoint(silent),
             lambda p, srv: wp.wait_until(lambda: srv.requests, TIMEOUT, "the offer"), False),
            ("while the answer drips", lambda a: Endpoint(drip),
             lambda p, srv: wp.wait_until(lambda: srv.sent >= 2, TIMEOUT, "two bytes"), False),
            ("while deleting", lambda a: Endpoint(a.behaviour("/whip/session/1"), silent),
             lambda p, srv: p.wait_for(b"Publishing"), True),
        ]
        for stage, server, moment, again in cases:
            with self.subTest(stage), Answerer(aiortc) as answerer, server(answerer) as srv, \
                    Program([TOOL, srv.url, "--no-audio"], env_with()) as publisher:
                moment(publisher, srv)
                sent = publisher.interrupt()
                if again:
                    wp.wait_until(lambda: "DELETE" in srv.methods(), TIMEOUT, "the DELETE")
                    sent = publisher.interrupt()
                code, output = finish_promptly(self, publisher, sent)
                self.assertEqual(code, 0, output)
                self.assertNotIn("within", output)
                if stage == "while it starts":
                    self.assertEqual(srv.requests, [], "nothing is sent after Ctrl+C")

    def test_one_deadline_for_connecting_and_the_whole_answer(self):
        for name, server, started in [
            ("a TLS handshake never answered", SilentListener, lambda srv: srv.accepted),
            ("a silent endpoint", lambda: Endpoint(silent), lambda srv: srv.requests),
            ("a dripping endpoint", lambda: Endpoint(drip), lambda srv: srv.sent >= 1),
        ]:
            with self.subTest(name), server() as srv:
                with Program([TOOL, srv.url, "--no-audio", "--timeout", "2"],
                             env_with()) as publisher:
                    wp.wait_until(lambda: started(srv), TIMEOUT, "the request")
                    since = time.monotonic()
                    code, output = finish(publisher)
                elapsed = time.monotonic() - since
                self.assertEqual(code, 2, output)
                self.assertIn("within 2 s", output)
                self.assertGreater(elapsed, 1.0, output)
                self.assertLess(elapsed, 2 + PROMPT, output)

    def test_a_huge_answer_is_refused_without_being_read(self):
        for framing, says in [("length", "larger than 64 KiB"), ("chunked", "larger than 64 KiB"),
                              ("close", "larger than 64 KiB"), ("headers", "headers are larger")]:
            with self.subTest(framing), Endpoint(huge(framing)) as ep:
                start = time.monotonic()
                code, output = finish(Program([TOOL, ep.url, "--no-audio"], env_with()))
                self.assertEqual(code, 2, output)
                self.assertIn(says, output)
                self.assertTrue(ep.wrote.wait(PROMPT), "the endpoint still writes")
                self.assertLess(ep.sent, 32 << 20, "%d bytes were taken" % ep.sent)
                self.assertLess(time.monotonic() - start, TIMEOUT)


if __name__ == "__main__":
    program.main(tool=TOOL, private_network=True)
