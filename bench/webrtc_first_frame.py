#!/usr/bin/env python3
"""Time to first frame on a clean link: lumora-whep beside Chromium sending to Chromium, measured
on the same viewer page in the same run.

    python3 bench/webrtc_first_frame.py [build-dir] [--runs N]

A test network of two hosts (tests/netlab.py: a sender and a viewer on one bridge, no loss, no
delay). The viewer is headless Chromium on lumora-whep's own viewer page, started afresh for
every run; a run's figure is the time from the page's `createOffer()` to its first decoded frame
(`requestVideoFrameCallback`), which the page reports as `firstFrameMs - offerMs`. Also the time
to the answer.

- lumora-whep on the sender host, its pattern camera (640x480, 30 fps), the page from it.
- The reference: Chromium on the sender host with its fake camera (640x480, 30 fps), H.264 first
  in what it answers with, as lumora sends. A small WHEP endpoint of this script on the sender
  host serves the very same page (taken from lumora-whep) and passes the page's offer, the answer
  and the trickle ICE fragments both ways between the page and the sending Chromium, which answers
  at once and trickles its candidates, as lumora-whep does for this page.

Each side runs N times (default 7): the first run of each is shown apart (lumora-whep's first
viewer after its start, the sending page's first connection), then the median, the least and the
most of the others.

Needs root (network namespaces), chromium and nftables.
"""

import http.server
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import chromium  # noqa: E402
import netlab  # noqa: E402
import program  # noqa: E402

PORT = 8080
FRAG = "application/trickle-ice-sdpfrag"

# The sending Chromium: takes each offer from the endpoint below, answers at once with H.264 first,
# and trickles its candidates both ways through it.
SEND_PAGE = r"""<!doctype html><html><body><script>
"use strict";
function fail(e) { console.log("lumora-error " + e.message); }
function h264First(transceiver, codecs) {
  const rank = (c) => c.mimeType !== "video/H264" ? 2 :
      /packetization-mode=1/.test(c.sdpFmtpLine || "") &&
      /profile-level-id=42e0/.test(c.sdpFmtpLine || "") ? 0 : 1;
  transceiver.setCodecPreferences(codecs.map((c, i) => [rank(c), i, c]).sort((a, b) =>
      a[0] - b[0] || a[1] - b[1]).map((x) => x[2]));
}
async function next(path) {
  for (;;) {
    const r = await fetch(path);
    if (r.status === 200) return await r.json();
  }
}
(async () => {
  const media = await navigator.mediaDevices.getUserMedia(
      { video: { width: 640, height: 480, frameRate: 30 }, audio: false });
  console.log("lumora-stats " + JSON.stringify({ sender: true }));
  for (;;) {
    const job = await next("/sender/offer");
    const pc = new RTCPeerConnection();
    pc.onicecandidate = (e) => {
      const c = e.candidate;
      fetch("/sender/candidate?id=" + job.id, { method: "POST", body: JSON.stringify(
          c && c.candidate ? { mid: c.sdpMid, candidate: c.candidate } : { end: true }) });
    };
    await pc.setRemoteDescription({ type: "offer", sdp: job.sdp });
    for (const t of pc.getTransceivers()) {
      if (t.receiver.track.kind === "video") {
        t.direction = "sendonly";
        await t.sender.replaceTrack(media.getVideoTracks()[0]);
        h264First(t, RTCRtpSender.getCapabilities("video").codecs);
      } else {
        t.direction = "inactive";
      }
    }
    await pc.setLocalDescription(await pc.createAnswer());
    await fetch("/sender/answer?id=" + job.id, { method: "POST", body: pc.localDescription.sdp });
    (async () => {
      for (let seen = 0; pc.connectionState !== "closed";) {
        const got = await next("/sender/remote?id=" + job.id + "&since=" + seen);
        for (const c of got) {
          await pc.addIceCandidate(c.end ? null : { candidate: c.candidate, sdpMid: c.mid })
              .catch(() => {});
        }
        seen += got.length;
      }
    })().catch(fail);
  }
})().catch(fail);
</script></body></html>"""


class Relay:
    """A WHEP endpoint on `host` whose sessions are answered by the sending Chromium: the viewer
    page at "/", POST /whep, PATCH, GET and DELETE of /whep/ID, and what the sending page asks
    (/sender/...). Requests that wait do so for at most a few seconds."""

    def __init__(self, host, page, port=PORT + 1):
        cv = threading.Condition()
        state = {"offers": [], "sessions": {}}
        relay = self

        def wait(pred, seconds=5):
            with cv:
                cv.wait_for(pred, seconds)
                return pred()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _query(self):
                u = urllib.parse.urlparse(self.path)
                return u.path, dict(urllib.parse.parse_qsl(u.query))

            def _body(self):
                return self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()

            def _reply(self, status, body=b"", kind="text/plain", headers=()):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                for k, v in headers:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path, q = self._query()
                if path == "/":
                    return self._reply(200, page, "text/html")
                if path == "/send.html":
                    return self._reply(200, SEND_PAGE.encode(), "text/html")
                if path == "/sender/offer":
                    if not wait(lambda: state["offers"]):
                        return self._reply(204)
                    with cv:
                        job = state["offers"].pop(0)
                    return self._reply(200, json.dumps(job).encode(), "application/json")
                if path == "/sender/remote":
                    s = state["sessions"].get(q.get("id"))
                    since = int(q.get("since", 0))
                    if s is None or not wait(lambda: len(s["remote"]) > since):
                        return self._reply(204)
                    with cv:
                        got = s["remote"][since:]
                    return self._reply(200, json.dumps(got).encode(), "application/json")
                if path.startswith("/whep/"):
                    return self._reply(200, b'{"state":"?","framesSent":null,"audio":false}',
                                       "application/json")
                self._reply(404)

            def do_POST(self):
                path, q = self._query()
                body = self._body()
                if path == "/whep":
                    with cv:
                        sid = str(len(state["sessions"]) + 1)
                        s = {"answer": None, "local": [], "given": 0, "remote": []}
                        state["sessions"][sid] = s
                        state["offers"].append({"id": sid, "sdp": body})
                        cv.notify_all()
                    if not wait(lambda: s["answer"] is not None):
                        return self._reply(503)
                    return self._reply(201, s["answer"].encode(), "application/sdp",
                                       [("Location", "/whep/" + sid), ("ETag", '"1"')])
                s = state["sessions"].get(q.get("id"))
                if s is None:
                    return self._reply(404)
                with cv:
                    if path == "/sender/answer":
                        s["answer"] = body
                    elif path == "/sender/candidate":
                        s["local"].append(json.loads(body))
                    cv.notify_all()
                self._reply(204)

            def do_PATCH(self):
                s = state["sessions"].get(self.path[len("/whep/"):])
                body = self._body()
                if s is None:
                    return self._reply(404)
                mid, got = None, []
                for line in body.splitlines():
                    if line.startswith("a=mid:"):
                        mid = line[6:]
                    elif line.startswith("a=candidate:"):
                        got.append({"mid": mid, "candidate": line[2:]})
                    elif line == "a=end-of-candidates":
                        got.append({"end": True})
                with cv:
                    s["remote"] += got
                    fresh = s["local"][s["given"]:]
                    s["given"] = len(s["local"])
                    cv.notify_all()
                if not fresh:
                    return self._reply(204, headers=[("ETag", '"1"')])
                out = ""
                for c in fresh:
                    if c.get("end"):
                        out += "a=end-of-candidates\r\n"
                    else:
                        out += "m=audio 9 RTP/AVP 0\r\na=mid:%s\r\na=%s\r\n" % (c["mid"],
                                                                             c["candidate"])
                self._reply(200, out.encode(), FRAG, [("ETag", '"1"')])

            def do_DELETE(self):
                self._reply(200)

        with host.enter():
            self.server = http.server.ThreadingHTTPServer((host.addr4, port), Handler)
        self.server.daemon_threads = True
        self.base = "http://%s:%d" % (host.addr4, port)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        relay.state = state

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def first_frame(url, viewer):
    """(offer to first frame, offer to answer) in ms of one fresh viewer of the page at `url`."""
    with chromium.Browser(url, netns=viewer, loopback=False) as b:
        s = b.wait(lambda s: s.get("firstFrameMs") is not None)
        # A page older than `offerMs` makes its offer as it starts.
        offer = s.get("offerMs") or 0
        return s["firstFrameMs"] - offer, s["answeredMs"] - offer


def start_whep(tool, host):
    proc = host.popen([tool, "--listen", "%s:%d" % (host.addr4, PORT), "--no-audio"],
                      env=program.env(LUMORA_VIRTUAL_CAMERA="pattern"),
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    line = b""
    while b"WHEP endpoint on" not in line:
        if time.monotonic() > deadline or proc.poll() is not None:
            raise RuntimeError("lumora-whep did not start")
        line = proc.stdout.readline()
    return proc


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(2)
    try:
        proc.wait(15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def row(name, runs):
    first, rest = runs[0], runs[1:]
    ff = [r[0] for r in rest]
    an = [r[1] for r in rest]
    print("%-34s %8.0f %8.0f %8.0f %8.0f %10.0f %10.0f" % (
        name, first[0], statistics.median(ff), min(ff), max(ff), first[1],
        statistics.median(an)))
    return statistics.median(ff)


def main():
    args = sys.argv[1:]
    runs = 7
    if "--runs" in args:
        i = args.index("--runs")
        runs = max(2, int(args[i + 1]))
        del args[i:i + 2]
    build = args[0] if args else "build"
    tool = os.path.abspath(os.path.join(build, "tools/lumora-whep/lumora-whep"))
    with netlab.Network(["sender", "viewer"]) as net:
        proc = start_whep(tool, net.sender)
        try:
            base = "http://%s:%d" % (net.sender.addr4, PORT)
            with net.sender.enter():
                page = urllib.request.urlopen(base + "/", timeout=10).read()
            ours = [first_frame(base + "/", net.viewer) for _ in range(runs)]
        finally:
            stop(proc)
        relay = Relay(net.sender, page)
        try:
            # The camera is only for a secure context: this plain-HTTP origin is taken as one.
            flags = ["--use-fake-device-for-media-stream=fps=30", "--use-fake-ui-for-media-stream",
                     "--unsafely-treat-insecure-origin-as-secure=" + relay.base]
            with chromium.Browser(relay.base + "/send.html", flags=flags, netns=net.sender,
                                  loopback=False) as sender:
                sender.wait(lambda s: s.get("sender"))
                reference = [first_frame(relay.base + "/", net.viewer) for _ in range(runs)]
        finally:
            relay.close()
    print("Time to first frame on a clean link (ms from the page's createOffer(); %d runs each)"
          % runs)
    print("%-34s %8s %8s %8s %8s %10s %10s" % ("sender", "1st run", "median", "least", "most",
                                              "1st answer", "answer"))
    a = row("lumora-whep", ours)
    b = row("Chromium -> Chromium (reference)", reference)
    print("lumora-whep / reference (medians): %.2f" % (a / b))


if __name__ == "__main__":
    main()
