"""A Janus streaming mountpoint fed by `lumora-rtp`, watched by headless Chromium viewers: what
the Janus test (lumora_rtp_janus_test.py) and its benchmark (bench/janus_late_joiner.py) share.

Everything runs in the caller's network namespace, which `add_veth` gives a veth pair whose two
ends stay inside it (Janus gathers no candidate on loopback alone) and a default route (Chromium
offers no host candidate without one). Janus is Debian's `janus`, started with a configuration
written here; its HTTP API is on a local port, and the viewer page, served from another local
port, speaks it.
"""

import glob
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

from program import TIMEOUT

JANUS_HTTP_PORT = 8088
MOUNTPOINT_ID = 1
VIDEO_PORT = 5004  # RTCP 5005; audio 5006, RTCP 5007
VETH = ("lumora-j0", "lumora-j1")
VETH_ADDRS = ("192.0.2.1", "192.0.2.2")  # TEST-NET-1: exists only in this namespace


def add_veth():
    """The veth pair and the default route through it, in this namespace."""
    a, b = VETH
    cmds = [["ip", "link", "add", a, "type", "veth", "peer", "name", b],
            ["ip", "addr", "add", VETH_ADDRS[0] + "/24", "dev", a],
            ["ip", "addr", "add", VETH_ADDRS[1] + "/24", "dev", b],
            ["ip", "link", "set", a, "up"], ["ip", "link", "set", b, "up"],
            ["ip", "route", "add", "default", "via", VETH_ADDRS[1], "dev", a]]
    for c in cmds:
        subprocess.run(c, check=True, capture_output=True, timeout=TIMEOUT)


def janus_folders():
    """Janus's plugin and transport folders, or None where Janus is not installed."""
    if shutil.which("janus") is None:
        return None
    found = glob.glob("/usr/lib/*/janus/plugins/libjanus_streaming.so")
    if not found:
        return None
    base = os.path.dirname(os.path.dirname(found[0]))
    return os.path.join(base, "plugins"), os.path.join(base, "transports")


def streaming_config(video_fmtp, rtcp=True):
    """The streaming plugin's configuration: one RTP mountpoint for lumora-rtp's two streams,
    RTCP both ways, no key frame kept for new viewers (they ask the sender for one). Without
    `rtcp`, no RTCP ports: Janus can then ask the sender for nothing."""
    text = """general: {
}
lumora: {
	type = "rtp"
	id = %d
	description = "lumora-rtp camera"
	video = true
	videoport = %d
	videortcpport = %d
	videopt = 102
	videocodec = "h264"
	videofmtp = "%s"
	videobufferkf = false
	audio = true
	audioport = %d
	audiortcpport = %d
	audiopt = 111
	audiocodec = "opus"
}
""" % (MOUNTPOINT_ID, VIDEO_PORT, VIDEO_PORT + 1, video_fmtp, VIDEO_PORT + 2, VIDEO_PORT + 3)
    if not rtcp:
        text = re.sub(r"\t(video|audio)rtcpport = \d+\n", "", text)
    return text


def janus_config(folder, plugins, transports):
    """Janus itself: the streaming plugin and the HTTP transport alone, candidates on the veth."""
    keep_plugins = {"libjanus_streaming.so"}
    keep_transports = {"libjanus_http.so"}
    off_plugins = sorted(os.path.basename(p) for p in glob.glob(plugins + "/*.so")
                         if os.path.basename(p) not in keep_plugins)
    off_transports = sorted(os.path.basename(p) for p in glob.glob(transports + "/*.so")
                            if os.path.basename(p) not in keep_transports)
    return """general: {
	configs_folder = "%s"
	plugins_folder = "%s"
	transports_folder = "%s"
	debug_level = 4
}
media: {
	rtp_port_range = "20000-20999"
}
nat: {
	ice_enforce_list = "%s"
}
plugins: {
	disable = "%s"
}
transports: {
	disable = "%s"
}
events: {
	broadcast = false
}
loggers: {
	disable = "libjanus_jsonlog.so"
}
""" % (folder, plugins, transports, VETH[0], ",".join(off_plugins), ",".join(off_transports))


HTTP_CONFIG = """general: {
	base_path = "/janus"
	http = true
	port = %d
	https = false
}
admin: {
	admin_http = false
}
""" % JANUS_HTTP_PORT


class Janus:
    """Janus with the mountpoint for a stream whose video format line is `video_fmtp`."""

    def __init__(self, video_fmtp, rtcp=True):
        folders = janus_folders()
        if folders is None:
            raise RuntimeError("janus is not installed")
        self.dir = tempfile.mkdtemp(prefix="lumora-janus-")
        files = {"janus.jcfg": janus_config(self.dir, *folders),
                 "janus.transport.http.jcfg": HTTP_CONFIG,
                 "janus.plugin.streaming.jcfg": streaming_config(video_fmtp, rtcp)}
        for name, text in files.items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        self.log = open(os.path.join(self.dir, "janus.log"), "w+b")
        self.proc = subprocess.Popen(
            ["janus", "-C", os.path.join(self.dir, "janus.jcfg"), "-F", self.dir],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + TIMEOUT
        import urllib.request
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("janus ended: " + self.output())
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/janus/info" % JANUS_HTTP_PORT,
                                            timeout=1) as r:
                    if r.status == 200:
                        break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("janus never answered: " + self.output())
            time.sleep(0.1)

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-4000:]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# The viewer: watches the mountpoint through Janus's HTTP API (create a session, attach the
# streaming plugin, "watch", answer Janus's offer, "start") and logs its stats every 100 ms;
# `pictureMs` is the time from "start" to the first decoded frame (to 10 ms or so).
PAGE = """<!doctype html><meta charset="utf-8"><title>lumora through Janus</title>
<video id="v" autoplay playsinline></video>
<script>
const janus = "http://127.0.0.1:%d/janus";
const tx = () => Math.random().toString(36).slice(2);
const post = async (url, body) => {
  const r = await fetch(url, {method: "POST", body: JSON.stringify({transaction: tx(), ...body})});
  const j = await r.json();
  if (j.janus === "error") throw new Error(JSON.stringify(j.error));
  return j;
};
let started = 0, pictureMs = null;
async function watch() {
  const sid = (await post(janus, {janus: "create"})).data.id;
  const hid = (await post(janus + "/" + sid, {janus: "attach", plugin: "janus.plugin.streaming"})).data.id;
  const handle = janus + "/" + sid + "/" + hid;
  await post(handle, {janus: "message", body: {request: "watch", id: %d}});
  let offer = null;
  const events = async () => {
    const r = await fetch(janus + "/" + sid + "?maxev=5&rid=" + Date.now());
    const e = await r.json();
    return Array.isArray(e) ? e : [e];
  };
  for (let i = 0; i < 50 && !offer; i++) {
    for (const e of await events()) if (e.jsep) offer = e.jsep;
  }
  if (!offer) throw new Error("no offer from janus");
  const pc = new RTCPeerConnection();
  const stream = new MediaStream();
  pc.ontrack = (ev) => { stream.addTrack(ev.track); document.getElementById("v").srcObject = stream; };
  await pc.setRemoteDescription(offer);
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise((done) => {
    if (pc.iceGatheringState === "complete") return done();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && done();
    setTimeout(done, 3000);
  });
  started = performance.now();
  await post(handle, {janus: "message", body: {request: "start"}, jsep: pc.localDescription});
  (async () => { for (;;) { try { await events(); } catch (e) { return; } } })();
  // The first decoded frame looked for every 10 ms, then stats every 100 ms.
  const v = document.getElementById("v");
  while (pictureMs === null && performance.now() - started < 10000) {
    (await pc.getStats()).forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video" && s.framesDecoded > 0 &&
          pictureMs === null) pictureMs = Math.round(performance.now() - started);
    });
    await new Promise((r) => setTimeout(r, 10));
  }
  setInterval(() => report(pc), 100);
}
async function report(pc) {
  const out = {ms: Math.round(performance.now() - started), state: pc.connectionState,
               framesDecoded: 0, width: 0, height: 0, codec: "", audioSamples: 0, audioLevel: 0,
               pictureMs};
  (await pc.getStats()).forEach((s) => {
    if (s.type === "inbound-rtp" && s.kind === "video") {
      out.framesDecoded = s.framesDecoded || 0;
      out.width = s.frameWidth || 0;
      out.height = s.frameHeight || 0;
    }
    if (s.type === "inbound-rtp" && s.kind === "audio") {
      out.audioSamples = s.totalSamplesReceived || 0;
      out.audioLevel = s.audioLevel || 0;
    }
  });
  console.log("lumora-stats " + JSON.stringify(out));
}
watch().catch((e) => console.log("lumora-error " + e.message));
</script>
""" % (JANUS_HTTP_PORT, MOUNTPOINT_ID)


class PageServer:
    """Serves PAGE on a local port."""

    def __init__(self):
        page = PAGE.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

