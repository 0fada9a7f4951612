#!/usr/bin/env python3
"""How lumora-whep's video rides out real links, beside Chromium sending to Chromium on the same
link in the same run.

    python3 bench/webrtc_networks.py [build-dir] [--seconds S] [--only NAME,...] [--json FILE]
                                     [--no-reference] [--no-beside]

For every link condition (`LINKS`) a fresh test network (tests/netlab.py) joins a sender host and
a viewer host through a bridge; the condition is applied in the middle, in both directions:
random UDP loss and a rate limit by nftables on the bridge (a limit drops, it never queues), delay
and a queueing bottleneck (bandwidth with a bounded queue) by a vde_switch + wirefilter wire
before the viewer. Headless Chromium is the viewer, each run S seconds (default 30) counted from
its first decoded frame:

- lumora-whep on the sender host, its pattern camera (640x480, 30 fps), watched on its own viewer
  page;
- the reference: Chromium on the sender host with its fake camera (640x480, 30 fps, H.264 first
  in the codecs it answers with), watched by Chromium on a viewer page of this script that
  measures as lumora-whep's does (an offer with every candidate gathered; the first frame from
  the page's start), signalled through a small HTTP server here.

Each row gives, over the S seconds, from Chromium's inbound-rtp statistics: decoded frames per
second, freezes (`freezeCount`) and frozen time (`totalFreezesDuration`), the first frame (ms from
the page's start), the NACKs and PLIs the viewer sent, the key frames it decoded, the
retransmitted packets it received (RTX: a plain retransmission cannot be told apart) and the
received bit rate.

Then "beside": two lumora-whep viewers at once, one clean (Chromium) and one at 5% loss (Chromium,
then aiortc, which asks for key frames more often); the key frames the clean one decodes, against
those of the clean link's viewer alone (that needs the clean link in the same run).

Needs root (network namespaces), chromium, nftables and vde2.
"""

import http.server
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import chromium  # noqa: E402
import netlab  # noqa: E402
import program  # noqa: E402

PORT = 8080
# name: (what it is, conditions). `loss` per mille and `rate` kbytes/s on the bridge, `wire`
# wirefilter's options on the viewer's link.
LINKS = [
    ("clean", "clean link", {}),
    ("loss1", "1% random UDP loss", {"loss": 10}),
    ("loss3", "3% random UDP loss", {"loss": 30}),
    ("loss5", "5% random UDP loss", {"loss": 50}),
    ("delay50+loss1", "50 ms one way + 1% loss", {"wire": {"delay": 50}, "loss": 10}),
    ("rate500", "500 kbit/s nftables limit", {"rate": 62.5}),
    ("queue500", "500 kbit/s bottleneck, 20 kB queue (wirefilter)",
     {"wire": {"bandwidth": 62500, "buffer": 20000}}),
]

# What every viewer page reports once a second, as lumora-whep's page does ("lumora-stats" lines).
REPORT_JS = r"""
async function report(pc) {
  const out = { ms: Math.round(performance.now() - started), firstFrameMs, answeredMs,
                state: pc.connectionState, framesReceived: 0, framesDecoded: 0, width: 0,
                height: 0, packetsLost: 0, codec: "", framesSent: null };
  const stats = await pc.getStats();
  stats.forEach((s) => {
    if (s.type === "inbound-rtp" && s.kind === "video") {
      out.framesReceived = s.framesReceived || 0;
      out.framesDecoded = s.framesDecoded || 0;
      out.width = s.frameWidth || 0;
      out.height = s.frameHeight || 0;
      out.packetsLost = s.packetsLost || 0;
      const c = stats.get(s.codecId);
      if (c) out.codec = c.mimeType + " " + (c.sdpFmtpLine || "");
      for (const k of ["freezeCount", "totalFreezesDuration", "nackCount", "pliCount", "firCount",
                       "keyFramesDecoded", "retransmittedPacketsReceived", "packetsReceived",
                       "bytesReceived"]) out[k] = s[k] || 0;
    }
    if (s.type === "candidate-pair" && s.nominated && s.state === "succeeded") {
      const l = stats.get(s.localCandidateId), r = stats.get(s.remoteCandidateId);
      if (l && r) out.pair = l.candidateType + " " + l.address + " -> " + r.candidateType + " " +
          r.address;
    }
  });
  console.log("lumora-stats " + JSON.stringify(out));
}
function gathered(pc) {
  if (pc.iceGatheringState === "complete") return Promise.resolve();
  return new Promise((resolve) => {
    pc.addEventListener("icegatheringstatechange", () => {
      if (pc.iceGatheringState === "complete") resolve();
    });
    setTimeout(resolve, 5000);
  });
}
async function poll(path) {
  for (let i = 0; i < 600; i++) {
    const r = await fetch(path);
    if (r.status === 200) return await r.text();
    await new Promise((ok) => setTimeout(ok, 50));
  }
  throw new Error("nothing at " + path);
}
const params = new URLSearchParams(location.search);
const config = JSON.parse(params.get("config") || "{}");
// H.264 first, as lumora sends it (packetization mode 1, constrained baseline first), then the
// rest (VP8, RTX, RED, FEC) in their order.
function h264First(transceiver, codecs) {
  const rank = (c) => c.mimeType !== "video/H264" ? 2 :
      /packetization-mode=1/.test(c.sdpFmtpLine || "") &&
      /profile-level-id=42e0/.test(c.sdpFmtpLine || "") ? 0 : 1;
  transceiver.setCodecPreferences(codecs.map((c, i) => [rank(c), i, c]).sort((a, b) =>
      a[0] - b[0] || a[1] - b[1]).map((x) => x[2]));
}
function fail(e) { console.log("lumora-error " + e.message); }
"""

VIEW_PAGE = """<!doctype html><html><body><video id="video" autoplay muted playsinline></video>
<script>
"use strict";
const started = performance.now();
let firstFrameMs = null, answeredMs = null;
%s
(async () => {
  const video = document.getElementById("video");
  const pc = new RTCPeerConnection(config);
  h264First(pc.addTransceiver("video", { direction: "recvonly" }),
            RTCRtpReceiver.getCapabilities("video").codecs);
  pc.ontrack = (e) => {
    video.srcObject = new MediaStream([e.track]);
    video.requestVideoFrameCallback(() => {
      if (firstFrameMs === null) firstFrameMs = performance.now() - started;
    });
  };
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  await fetch("offer", { method: "POST", body: pc.localDescription.sdp });
  const answer = await poll("answer");
  answeredMs = performance.now() - started;
  await pc.setRemoteDescription({ type: "answer", sdp: answer });
  setInterval(() => report(pc), 1000);
})().catch(fail);
</script></body></html>""" % REPORT_JS

SEND_PAGE = """<!doctype html><html><body><script>
"use strict";
const started = performance.now();
%s
(async () => {
  const media = await navigator.mediaDevices.getUserMedia(
      { video: { width: 640, height: 480, frameRate: 30 }, audio: false });
  const offer = await poll("offer");
  const pc = new RTCPeerConnection(config);
  await pc.setRemoteDescription({ type: "offer", sdp: offer });
  const t = pc.getTransceivers()[0];
  t.direction = "sendonly";
  await t.sender.replaceTrack(media.getVideoTracks()[0]);
  h264First(t, RTCRtpSender.getCapabilities("video").codecs);
  await pc.setLocalDescription(await pc.createAnswer());
  await gathered(pc);
  await fetch("answer", { method: "POST", body: pc.localDescription.sdp });
  console.log("lumora-stats " + JSON.stringify({ sender: true, ms: performance.now() - started }));
})().catch(fail);
</script></body></html>""" % REPORT_JS


class Signalling:
    """The reference's signalling, on the sender host: the pages, and one offer and one answer
    passed between them."""

    def __init__(self, host, port=PORT + 1):
        box = {}
        lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = urllib.parse.urlparse(self.path).path
                if path == "/view.html":
                    self._reply(200, VIEW_PAGE.encode(), "text/html")
                elif path == "/send.html":
                    self._reply(200, SEND_PAGE.encode(), "text/html")
                elif path in ("/offer", "/answer"):
                    with lock:
                        body = box.get(path)
                    self._reply(200 if body else 404, body or b"", "application/sdp")
                else:
                    self._reply(404, b"", "text/plain")

            def do_POST(self):
                path = urllib.parse.urlparse(self.path).path
                n = int(self.headers.get("Content-Length", "0"))
                if path not in ("/offer", "/answer") or not 0 < n <= 65536:
                    self._reply(400, b"", "text/plain")
                    return
                body = self.rfile.read(n)
                with lock:
                    box[path] = body
                self._reply(200, b"", "text/plain")

            def _reply(self, status, body, kind):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        with host.enter():
            self.server = http.server.ThreadingHTTPServer((host.addr4, port), Handler)
        self.base = "http://%s:%d" % (host.addr4, port)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def page_url(base, page, config=None):
    q = "?config=" + urllib.parse.quote(json.dumps(config)) if config else ""
    return base + "/" + page + q


def window(browser, seconds):
    """The figures of the `seconds` from the first stats line with a decoded frame."""
    first = browser.wait(lambda s: s.get("framesDecoded", 0) > 0, 30)
    last = browser.wait(lambda s: s["ms"] >= first["ms"] + seconds * 1000, seconds + 30)
    t = (last["ms"] - first["ms"]) / 1000.0
    with browser.cv:
        lines = [x for x in browser.stats if first["ms"] <= x["ms"] <= last["ms"]]
    # A freeze counts only once the next frame is decoded: the time of the reports in which no
    # frame was decoded shows a picture that stays still to the end too.
    still = sum((b["ms"] - a["ms"]) / 1000.0 for a, b in zip(lines, lines[1:])
                if b["framesDecoded"] == a["framesDecoded"])

    def d(k):
        return (last.get(k) or 0) - (first.get(k) or 0)

    return {
        "fps": d("framesDecoded") / t, "freezes": d("freezeCount"),
        "frozen": d("totalFreezesDuration"), "first_ms": last.get("firstFrameMs"),
        "nacks": d("nackCount"), "plis": d("pliCount"), "firs": d("firCount"),
        "key_frames": d("keyFramesDecoded"), "rtx": d("retransmittedPacketsReceived"),
        "kbps": d("bytesReceived") * 8 / t / 1000, "lost": d("packetsLost"),
        "packets": d("packetsReceived"), "codec": last.get("codec", "").split(" ")[0],
        "size": "%sx%s" % (last.get("width"), last.get("height")), "pair": last.get("pair"),
        "still": still, "seconds": t,
    }


def apply(net, conditions, host=None):
    if "loss" in conditions:
        net.loss(conditions["loss"], host=host)
    if "rate" in conditions:
        net.rate(conditions["rate"], host=host)


def start_whep(tool, host):
    proc = host.popen([tool, "--listen", "%s:%d" % (host.addr4, PORT)],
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


def run_whep(tool, conditions, seconds):
    with netlab.Network(["sender", "viewer"], wires=_wires(conditions)) as net:
        proc = start_whep(tool, net.sender)
        try:
            apply(net, conditions)
            with chromium.Browser("http://%s:%d/" % (net.sender.addr4, PORT), netns=net.viewer,
                                  loopback=False) as b:
                return window(b, seconds)
        finally:
            stop(proc)


def run_reference(conditions, seconds, net=None, sender=None, viewer=None, config=None):
    """Chromium → Chromium over `net` (a fresh two-host network with `conditions` by default)."""
    own = net is None
    if own:
        net = netlab.Network(["sender", "viewer"], wires=_wires(conditions))
    try:
        sender = sender or net.sender
        viewer = viewer or net.viewer
        sig = Signalling(sender)
        try:
            if own:
                apply(net, conditions)
            # The camera is only for a secure context: this plain-HTTP origin is taken as one.
            flags = ["--use-fake-device-for-media-stream=fps=30", "--use-fake-ui-for-media-stream",
                     "--unsafely-treat-insecure-origin-as-secure=" + sig.base]
            with chromium.Browser(page_url(sig.base, "send.html", config), flags=flags,
                                  netns=sender, loopback=False) as s, \
                    chromium.Browser(page_url(sig.base, "view.html", config), netns=viewer,
                                     loopback=False) as v:
                s.wait(lambda x: x.get("sender"), 30)
                return window(v, seconds)
        finally:
            sig.close()
    finally:
        if own:
            net.close()


def run_beside(tool, seconds, lossy_kind, per_mille=50):
    """Two lumora-whep viewers at once, the second (Chromium or aiortc) at `per_mille` loss: the
    figures of the clean one, and of the lossy one."""
    with netlab.Network(["sender", "clean", "lossy"]) as net:
        proc = start_whep(tool, net.sender)
        try:
            net.loss(per_mille, host=net.lossy)
            url = "http://%s:%d/" % (net.sender.addr4, PORT)
            if lossy_kind == "chromium":
                with chromium.Browser(url, netns=net.lossy, loopback=False) as lossy:
                    lossy.wait(lambda s: s.get("framesDecoded", 0) > 0, 30)
                    with chromium.Browser(url, netns=net.clean, loopback=False) as clean:
                        got = window(clean, seconds)
                    # The lossy viewer started first: its window ends with the clean one's.
                    return {"clean": got, "lossy": window(lossy, seconds)}
            import webrtc_peers as wp

            aiortc = wp.setup_aiortc(net.lossy)
            quiet_libav()
            with wp.Viewers(aiortc, host=net.lossy) as viewers:
                _, r, _ = viewers.view(url + "whep")
                wp.wait_until(lambda: r is not None and r.frames > 0, 30, "aiortc decodes")
                frames0, keys0, t0 = r.frames, len(r.key_frames), time.monotonic()
                with chromium.Browser(url, netns=net.clean, loopback=False) as clean:
                    got = window(clean, seconds)
                t = time.monotonic() - t0
                return {"clean": got, "lossy_aiortc": {"fps": (r.frames - frames0) / t,
                                                       "key_frames": len(r.key_frames) - keys0,
                                                       "seconds": t}}
        finally:
            stop(proc)


def quiet_libav():
    """Silences libav's word on every broken frame that the lossy aiortc viewer decodes."""
    import ctypes
    import ctypes.util

    name = ctypes.util.find_library("avutil")
    if name:
        ctypes.CDLL(name).av_log_set_level(-8)  # AV_LOG_QUIET


def _wires(conditions):
    return {"viewer": conditions["wire"]} if "wire" in conditions else None


def row(name, r):
    if r is None:
        return "%-16s %s" % (name, "-")
    if "error" in r:
        return "%-16s failed: %s" % (name, r["error"])
    first = "%6.0f" % r["first_ms"] if r["first_ms"] is not None else "     -"
    return ("%-16s %5.1f %4d %6.1f %6.1f %s %6d %5d %5d %6d %7.0f  %s %s" %
            (name, r["fps"], r["freezes"], r["frozen"], r["still"], first, r["nacks"], r["plis"],
             r["key_frames"], r["rtx"], r["kbps"], r["codec"], r["size"]))


HEAD = ("%-16s %5s %4s %6s %6s %6s %6s %5s %5s %6s %7s  %s" %
        ("sender", "fps", "frz", "frz s", "still", "1st ms", "NACKs", "PLIs", "keys", "rtx",
         "kbit/s", "codec"))
LEGEND = ("fps: decoded frames per second; frz, frz s: Chromium's freezeCount and "
          "totalFreezesDuration;\nstill: seconds of 1-s reports without a decoded frame; "
          "1st ms: first frame, from the page's start;\nNACKs, PLIs: sent by the viewer; keys: "
          "key frames decoded; rtx: retransmitted packets received (RTX)")


def guarded(fn, *args):
    try:
        return fn(*args)
    except (AssertionError, RuntimeError, OSError) as e:
        return {"error": str(e).splitlines()[0][:200]}


def main():
    args = sys.argv[1:]

    def option(name, default=None):
        if name in args:
            i = args.index(name)
            value = args[i + 1]
            del args[i:i + 2]
            return value
        return default

    seconds = float(option("--seconds", "30"))
    only = option("--only")
    out = option("--json")
    reference = "--no-reference" not in args
    beside = "--no-beside" not in args
    args = [a for a in args if a not in ("--no-reference", "--no-beside")]
    build = args[0] if args else "build"
    tool = os.path.abspath(os.path.join(build, "tools", "lumora-whep", "lumora-whep"))
    if not os.path.exists(tool):
        sys.exit("lumora-whep is not built: " + tool)
    why = netlab.available()
    if why:
        sys.exit(why)
    links = [l for l in LINKS if not only or l[0] in only.split(",")]
    results = {}
    print("%d s per run from the first decoded frame; %s as the viewer" %
          (seconds, subprocess.run(["chromium", "--version"], capture_output=True,
                                   text=True).stdout.strip()))
    print(LEGEND)
    for name, what, conditions in links:
        res = {"whep": guarded(run_whep, tool, conditions, seconds)}
        if reference:
            res["chromium"] = guarded(run_reference, conditions, seconds)
        results[name] = res
        print("\n%s (%s)\n%s" % (name, what, HEAD))
        print(row("lumora-whep", res["whep"]))
        if reference:
            print(row("chromium", res["chromium"]))
        sys.stdout.flush()
    if beside:
        alone = results.get("clean", {}).get("whep")
        for kind in ("chromium", "aiortc"):
            got = guarded(run_beside, tool, seconds, kind)
            results["beside_" + kind] = got
            clean = got.get("clean", got)
            print("\nbeside: a clean lumora-whep viewer while %s viewer has 5%% loss\n%s" %
                  ({"chromium": "a Chromium", "aiortc": "an aiortc"}[kind], HEAD))
            print(row("clean, beside", clean))
            if "lossy" in got:
                print(row("lossy, beside", got["lossy"]))
            if "lossy_aiortc" in got:
                a = got["lossy_aiortc"]
                print("%-16s %5.1f fps decoded, %d key frames" % ("lossy (aiortc)", a["fps"],
                                                                 a["key_frames"]))
            if alone and "error" not in alone:
                print(row("clean, alone", alone))
                if "error" not in clean and alone["key_frames"]:
                    print("key frames of the clean viewer: %d beside the lossy one, %d alone: "
                          "%.2fx" % (clean["key_frames"], alone["key_frames"],
                                     clean["key_frames"] / alone["key_frames"]))
            sys.stdout.flush()
    if out:
        with open(out, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
