#!/usr/bin/env python3
"""End-to-end tests of lumora-whep's and lumora-whip's STUN and TURN servers and addresses, over
test networks of namespaces (tests/netlab.py): a relay-only Chromium viewer through coturn with
both peers behind NATs, Link headers that give TURN credentials only with the token, IPv6, and
no loopback candidates beside other interfaces.

    LUMORA_WHEP=build/tools/lumora-whep/lumora-whep python3 tests/lumora_ice_test.py [Test.test_x]

Needs root (network namespaces); exit status 77 when every test run was skipped.
"""

import base64
import hashlib
import hmac
import http.server
import os
import threading
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
import program  # noqa: E402
import webrtc_peers as wp  # noqa: E402
from chromium import Browser  # noqa: E402
from program import TIMEOUT  # noqa: E402

WHEP = os.path.abspath(os.environ.get("LUMORA_WHEP", "build/tools/lumora-whep/lumora-whep"))
WHIP = os.path.abspath(os.environ.get("LUMORA_WHIP", "build/tools/lumora-whip/lumora-whip"))
REALTIME = os.environ.get("LUMORA_REALTIME", "1") == "1"
PORT = 8080
SECRET = "north-wind-7Qz"
TOKEN = "viewer-token-4711"

# A viewer's offer of H.264 alone, with ICE credentials and a fingerprint that nobody answers: its
# answer shows the server's candidates, then the session ends on its own.
OFFER = (
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 " + ":".join(["AB"] * 32) + "\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
    "a=setup:actpass\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
)


def whep(host, args, env=None):
    """lumora-whep in `host` with the virtual camera, started and listening."""
    proc = program.Program(
        host.cmd([WHEP] + list(args)),
        program.env(LUMORA_VIRTUAL_CAMERA="pattern", **(env or {})),
    )
    try:
        proc.wait_for(b"WHEP endpoint on")
    except BaseException:
        proc.kill()
        raise
    return proc


def turn_credential(secret, username):
    """coturn's shared-secret credential of `username`: base64(HMAC-SHA1(secret, username))."""
    return base64.b64encode(hmac.new(secret.encode(), username.encode(), hashlib.sha1).digest()
                            ).decode()


def links(headers):
    """The Link header values of a reply, whichever way urllib joined them."""
    out = []
    for k, v in headers:
        if k.lower() == "link":
            out += [x.strip() for x in re.split(r",(?=\s*<)", v)]
    return out


def request(host, method, url, body=None, headers=None):
    """(status, [(name, value)], body) of one request sent from `host`."""
    import urllib.error
    import urllib.request

    with host.enter():
        req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, list(r.headers.items()), r.read()
        except urllib.error.HTTPError as e:
            return e.code, list(e.headers.items()), e.read()


def finish(test, proc, *secrets):
    """Ctrl+C; the program ends with 0 and prints none of `secrets`."""
    proc.interrupt()
    code, out, err = proc.finish()
    for s in secrets:
        test.assertNotIn(s.encode(), out + err)
    test.assertEqual(code, 0, err.decode(errors="replace"))
    return out.decode(errors="replace"), err.decode(errors="replace")


class IceTest(unittest.TestCase):
    def test_a_relay_only_chromium_viewer_behind_a_nat_plays_through_turn(self):
        """Both peers behind NATs that pick a new port for every destination, so that only a
        relay connects them: lumora-whep names coturn (shared-secret mode) to the viewer with
        credentials of its own, only once the token comes, and the viewer plays over a relay
        candidate. The secret and the credentials appear in nothing the program prints."""
        with netlab.Network(["turn", "server", "viewer"], nat=("server", "viewer")) as net:
            turn = net.turn.coturn(secret=SECRET)
            # The router of the server forwards its HTTP port (as for any server behind one);
            # nothing else reaches it from outside.
            net.nats["server"].nft(
                "table ip forward {\n chain pre { type nat hook prerouting priority -100;\n"
                '  iifname "eth0" tcp dport %d dnat to %s\n }\n}\n' % (PORT, net.server.addr4))
            with tempfile.NamedTemporaryFile("w", suffix=".secret") as secret, \
                    tempfile.NamedTemporaryFile("w", suffix=".token") as token:
                secret.write(SECRET + "\n")
                secret.flush()
                token.write(TOKEN + "\n")
                token.flush()
                proc = whep(net.server, [
                    "--listen", "0.0.0.0:%d" % PORT, "--no-audio", "--token-file", token.name,
                    "--ice-server", turn.url, "--ice-server", turn.stun_url,
                    "--turn-secret-file", secret.name, "--turn-ttl", "600"])
                with proc:
                    base = "http://%s:%d" % (net.server.public4, PORT)
                    # OPTIONS names the STUN server to anyone, TURN only with the token, with a
                    # username that expires within the TTL.
                    status, headers, _ = request(net.viewer, "OPTIONS", base + "/whep")
                    self.assertEqual(status, 204)
                    self.assertEqual(links(headers),
                                     ['<%s>; rel="ice-server"' % turn.stun_url])
                    status, headers, _ = request(net.viewer, "OPTIONS", base + "/whep",
                                                 headers={"Authorization": "Bearer " + TOKEN})
                    self.assertEqual(status, 204)
                    got = links(headers)
                    self.assertEqual(len(got), 2, got)
                    m = re.fullmatch(
                        r'<%s>; rel="ice-server"; username="(\d+):(viewer-[0-9a-f]{8})"; '
                        r'credential="([A-Za-z0-9+/=]+)"; credential-type="password"' %
                        re.escape(turn.url), got[0])
                    self.assertIsNotNone(m, got[0])
                    self.assertLessEqual(abs(int(m.group(1)) - (time.time() + 600)), 60)
                    self.assertEqual(m.group(3),
                                     turn_credential(SECRET, m.group(1) + ":" + m.group(2)))
                    self.assertIn("access-control-expose-headers", [k.lower() for k, _ in headers])

                    with Browser(base + "/#token=%s&ice-transport-policy=relay" % TOKEN,
                                 loopback=False, netns=net.viewer) as browser:
                        first = browser.wait(lambda s: s["framesDecoded"] > 0)
                        self.assertEqual(first["localCandidateType"], "relay", first)
                        self.assertEqual(first["localAddress"], net.turn.addr4, first)
                        last = browser.wait(lambda s: s["ms"] >= first["ms"] + 3000)
                        if REALTIME:
                            self.assertGreater(last["framesDecoded"] - first["framesDecoded"], 45)
                        self.assertEqual((last["width"], last["height"]), (640, 480))
                    finish(self, proc, SECRET, m.group(3))

    def test_ipv6_listen_and_candidates_and_no_loopback_beside_other_interfaces(self):
        """lumora-whep on [::] answers over IPv6 and IPv4; its answer has candidates of both
        families and none of loopback; a Chromium viewer whose IPv4 UDP is dropped plays over
        IPv6."""
        with netlab.Network(["server", "viewer"]) as net:
            proc = whep(net.server, ["--listen", "[::]:%d" % PORT, "--no-audio"])
            with proc:
                for host in ("[%s]" % net.server.addr6, net.server.addr4):
                    status, _, answer = request(
                        net.viewer, "POST", "http://%s:%d/whep" % (host, PORT), OFFER.encode(),
                        {"Content-Type": "application/sdp"})
                    self.assertEqual(status, 201, answer)
                    addresses = set(re.findall(r"a=candidate:\S+ \d+ UDP \d+ (\S+) \d+ typ host",
                                               answer.decode(), re.I))
                    self.assertIn(net.server.addr4, addresses)
                    self.assertIn(net.server.addr6, addresses)
                    self.assertNotIn("127.0.0.1", addresses)
                    self.assertNotIn("::1", addresses)
                # The viewer's IPv4 UDP goes nowhere: ICE must find the IPv6 path.
                net.viewer.nft("table ip nov4 {\n chain out { type filter hook output priority 0;\n"
                               "  meta l4proto udp drop\n }\n}\n")
                with Browser("http://[%s]:%d/" % (net.server.addr6, PORT), loopback=False,
                             netns=net.viewer) as browser:
                    first = browser.wait(lambda s: s["framesDecoded"] > 0)
                    self.assertEqual(first["remoteAddress"], net.server.addr6, first)
                    last = browser.wait(lambda s: s["ms"] >= first["ms"] + 2000)
                    self.assertGreater(last["framesDecoded"], first["framesDecoded"])
                finish(self, proc)

    def test_lumora_whip_relays_through_the_turn_server_that_the_endpoint_names(self):
        """A WHIP endpoint (aiortc) names coturn in reply to OPTIONS, with a password that holds
        ':', '@', '/' and '%'; lumora-whip behind a NAT, relay-only and without servers of its
        own, publishes through it. A link it cannot use is skipped, saying why, and no
        credential is printed."""
        aiortc = None
        with netlab.Network(["turn", "publisher", "endpoint"], nat=("publisher",)) as net:
            password = "p@ss:w/rd%41"
            turn = net.turn.coturn(users={"publisher": password})
            aiortc = wp.setup_aiortc(net.endpoint)
            loop = wp.AioLoop(net.endpoint)
            state = {"receiver": None, "pc": None, "options": 0}
            links = [
                '<%s?transport=udp>; rel="ice-server"; username="publisher"; credential="%s"; '
                'credential-type="password"' % (turn.url, password),
                '<%s>; rel="ice-server"; username="x"; credential="tops3cret"; '
                'credential-type="oauth"' % turn.url,
            ]

            async def answer(offer):
                pc = aiortc.RTCPeerConnection()
                state["pc"] = pc

                @pc.on("track")
                def on_track(track):
                    if track.kind == "video":
                        state["receiver"] = wp.Receiver(track)

                await pc.setRemoteDescription(aiortc.RTCSessionDescription(sdp=offer,
                                                                           type="offer"))
                await pc.setLocalDescription(await pc.createAnswer())
                await wp.gathered(pc)
                return pc.localDescription.sdp

            class Handler(http.server.BaseHTTPRequestHandler):
                def log_message(self, *args):
                    pass

                def do_OPTIONS(self):
                    state["options"] += 1
                    self.send_response(204)
                    for link in links:
                        self.send_header("Link", link)
                    self.end_headers()

                def do_POST(self):
                    body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                    sdp = loop.run(answer(body.decode())).encode()
                    self.send_response(201)
                    self.send_header("Content-Type", "application/sdp")
                    self.send_header("Content-Length", str(len(sdp)))
                    self.send_header("Location", "/whip/1")
                    self.end_headers()
                    self.wfile.write(sdp)

                def do_DELETE(self):
                    self.send_response(200)
                    self.send_header("Content-Length", "0")
                    self.end_headers()

            with net.endpoint.enter():
                server = http.server.ThreadingHTTPServer((net.endpoint.addr4, 0), Handler)
                thread = threading.Thread(target=server.serve_forever, daemon=True)
                thread.start()
            try:
                url = "http://%s:%d/whip" % (net.endpoint.addr4, server.server_address[1])
                with program.Program(net.publisher.cmd([WHIP, url, "--no-audio",
                                                        "--ice-relay-only"]),
                                     program.env(LUMORA_VIRTUAL_CAMERA="pattern")) as proc:
                    proc.wait_for(b"Publishing to")
                    wp.wait_until(lambda: state["receiver"] is not None, TIMEOUT,
                                  "a video track at the endpoint")
                    wp.wait_until(lambda: state["receiver"].frames >= 30, TIMEOUT,
                                  "30 decoded frames")
                    self.assertEqual(state["options"], 1)
                    # Only a relay connects them: the endpoint's peer is the TURN server.
                    pair = loop.run(selected_remote(state["pc"]))
                    self.assertEqual(pair, net.turn.addr4)
                    proc.interrupt()
                    code, out, err = proc.finish()
                output = (out + err).decode(errors="replace")
                self.assertEqual(code, 0, output)
                self.assertIn("credential-type is not password", output)
                self.assertNotIn(password, output)
                self.assertNotIn("tops3cret", output)
            finally:
                server.shutdown()
                server.server_close()
                if state["pc"] is not None:
                    loop.run(state["pc"].close())
                loop.close()


async def selected_remote(pc):
    """The address of the remote candidate of the path an aiortc connection uses."""
    for transceiver in pc.getTransceivers():
        ice = transceiver.receiver.transport.transport
        pair = ice._connection._nominated.get(1)
        if pair is not None:
            return pair.remote_candidate.host
    return None


if __name__ == "__main__":
    program.main(WHEP)
