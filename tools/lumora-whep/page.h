// The viewer page that lumora-whep serves at "/": a video element and the script that asks the
// endpoint for the stream, video and audio (one WHEP session, ICE gathered before the offer is
// sent). The video plays in a muted video element, which every browser starts on its own; the
// sound in an audio element of its own, which a browser may start only after a click on the page.
//
// When the endpoint wants a token, the page takes it from the URL's fragment (`#token=T`, which
// browsers never send to the server; the page then drops it from the address bar) or, after a 401,
// asks for it in a form, and sends it as `Authorization: Bearer T` with its offer.
//
// Once a second the page shows, and writes to the console as one line starting with
// "lumora-stats ", what the browser reports of the stream: frames received and decoded, the
// picture size, packets lost, audio samples received and the audio level, how many frames and
// audio packets the endpoint sent to this viewer, and when (in ms from the page's start) the
// answer came and the first frame was shown; and the video's freezes (count, seconds), the NACKs,
// PLIs and FIRs it sent, its key frames decoded, retransmitted packets, packets and bytes received.
//
// A session that is lost is made again on its own: when the endpoint no longer knows it (it
// restarted, or ended the session) or the connection failed, the page offers anew, after a pause
// that doubles with each attempt that fails (1 s, then up to 30 s), and says so on the page (and
// in the reports' "note"; "reconnects" counts the sessions made again). A link that drops for a
// while keeps its session: the page says it waits for it.
#pragma once

namespace lumora::whep {

inline constexpr const char* kViewerPage = R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>lumora camera</title>
<style>
  body { margin: 0; background: #111; color: #ddd; font: 14px sans-serif; }
  video { display: block; width: 100%; max-height: 90vh; background: #000; }
  #status { padding: 6px 10px; }
  #login { padding: 6px 10px; }
</style>
</head>
<body>
<video id="video" autoplay muted playsinline></video>
<audio id="audio" autoplay></audio>
<div id="status">connecting...</div>
<form id="login" hidden>
  <label>token <input id="token" type="password" autocomplete="current-password"></label>
  <button>watch</button>
</form>
<script>
"use strict";
const video = document.getElementById("video");
const audio = document.getElementById("audio");
const status = document.getElementById("status");
const endpoint = new URL("whep", location.href);
const started = performance.now();
let session = null;
let current = null;  // the peer connection of the session, or of the offer being made
let reconnecting = false;
let reconnects = 0;
let note = "";  // what the page does about a lost session
let firstFrameMs = null;
let answeredMs = null;
let token = new URLSearchParams(location.hash.slice(1)).get("token");
if (token !== null) history.replaceState(null, "", location.pathname + location.search);

function askToken() {
  const form = document.getElementById("login");
  const input = document.getElementById("token");
  form.hidden = false;
  status.textContent = "this camera needs a token";
  input.focus();
  return new Promise((resolve) => {
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      form.hidden = true;
      status.textContent = "connecting...";
      resolve(input.value.trim());
    }, { once: true });
  });
}

// The offer posted, with the token when there is one; asks for a token on a 401.
async function post(sdp) {
  for (;;) {
    const headers = { "Content-Type": "application/sdp" };
    if (token) headers["Authorization"] = "Bearer " + token;
    const res = await fetch(endpoint, { method: "POST", headers, body: sdp });
    if (res.status !== 401) return res;
    console.log("lumora-token-asked");
    token = await askToken();
  }
}

function gathered(pc) {
  if (pc.iceGatheringState === "complete") return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => { if (pc.iceGatheringState === "complete") resolve(); };
    pc.addEventListener("icegatheringstatechange", done);
    setTimeout(resolve, 5000);
  });
}

// An answer that trying again would not change: the endpoint refused the offer itself.
class Refused extends Error {}

async function watch() {
  const pc = new RTCPeerConnection();
  current = pc;
  pc.addTransceiver("video", { direction: "recvonly" });
  pc.addTransceiver("audio", { direction: "recvonly" });
  pc.ontrack = (e) => {
    if (e.track.kind === "audio") {
      audio.srcObject = new MediaStream([e.track]);
      audio.play().catch(() => {
        addEventListener("click", () => audio.play().catch(() => {}), { once: true });
      });
      return;
    }
    video.srcObject = new MediaStream([e.track]);
    const first = () => { if (firstFrameMs === null) firstFrameMs = performance.now() - started; };
    if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(first);
    else video.addEventListener("loadeddata", first, { once: true });
  };
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  const res = await post(pc.localDescription.sdp);
  const body = await res.text();
  if (res.status !== 201) {
    const why = res.status + " " + body;
    // Busy (503) and the like may pass; a refused offer or origin would be refused again.
    throw res.status >= 400 && res.status < 500 && res.status !== 404 && res.status !== 429
        ? new Refused(why) : new Error(why);
  }
  session = new URL(res.headers.get("Location"), endpoint);
  answeredMs = performance.now() - started;
  await pc.setRemoteDescription({ type: "answer", sdp: body });
}

addEventListener("pagehide", () => {
  if (session) fetch(session, { method: "DELETE", keepalive: true });
});

// Shows what the page does about a lost session, and reports it at once.
function say(text) {
  note = text;
  status.textContent = text;
  report();
}

// The session is lost (`why`): a new one, tried again with a pause that doubles up to 30 s until
// one is answered.
async function reconnect(why) {
  if (reconnecting) return;
  reconnecting = true;
  const old = session;
  session = null;
  if (current) current.close();
  if (old) fetch(old, { method: "DELETE" }).catch(() => {});
  let pause = 1000;
  for (let attempt = 1; ; attempt++) {
    say(why + "; reconnecting" + (attempt > 1 ? " (attempt " + attempt + ")" : "") + "...");
    try {
      await watch();
      break;
    } catch (e) {
      if (current) current.close();
      if (e instanceof Refused) {
        say("failed: " + e.message);
        reconnecting = false;
        console.log("lumora-error " + e.message);
        return;
      }
      why = "the camera cannot be reached (" + e.message + ")";
      say(why + "; trying again in " + pause / 1000 + " s");
      await new Promise((resolve) => setTimeout(resolve, pause));
      pause = Math.min(2 * pause, 30000);
    }
  }
  reconnects++;
  note = "";
  reconnecting = false;
}

async function report() {
  const pc = current;
  const out = { ms: Math.round(performance.now() - started), firstFrameMs, answeredMs,
                state: pc ? pc.connectionState : "new", framesReceived: 0, framesDecoded: 0,
                width: 0, height: 0, packetsLost: 0, codec: "", framesSent: null,
                audio: false, audioSamplesReceived: 0, audioLevel: 0, audioCodec: "",
                audioPacketsSent: null, reconnects, note };
  const stats = pc ? await pc.getStats() : new Map();
  stats.forEach((s) => {
    if (s.type === "inbound-rtp" && s.kind === "video") {
      out.framesReceived = s.framesReceived || 0;
      out.framesDecoded = s.framesDecoded || 0;
      out.width = s.frameWidth || 0;
      out.height = s.frameHeight || 0;
      out.packetsLost = s.packetsLost || 0;
      const c = stats.get(s.codecId);
      if (c) out.codec = c.mimeType + " " + (c.sdpFmtpLine || "");
    }
    // How the video rode out the link: freezes, repair asked for, key frames, retransmissions.
    if (s.type === "inbound-rtp" && s.kind === "video") {
      for (const k of ["freezeCount", "totalFreezesDuration", "nackCount", "pliCount", "firCount",
                       "keyFramesDecoded", "retransmittedPacketsReceived", "packetsReceived",
                       "bytesReceived"]) out[k] = s[k] || 0;
    }
    if (s.type === "inbound-rtp" && s.kind === "audio") {
      out.audio = true;
      out.audioSamplesReceived = s.totalSamplesReceived || 0;
      out.audioLevel = s.audioLevel || 0;
      const c = stats.get(s.codecId);
      if (c) out.audioCodec = c.mimeType + "/" + c.clockRate + "/" + (c.channels || 1);
    }
  });
  let lost = null;
  const asked = session;
  if (asked && !reconnecting) {
    try {
      const r = await fetch(asked);
      if (r.ok) {
        const session = await r.json();
        out.framesSent = session.framesSent;
        out.audioPacketsSent = session.audio ? session.audioPacketsSent : null;
      } else if (r.status === 404) {
        lost = "the camera ended the session (it may have restarted)";
      }
    } catch (e) {}
    if (pc && pc.connectionState === "failed") lost = "the connection failed";
  }
  if (!reconnecting) {
    status.textContent = out.state + ", " + out.width + "x" + out.height + ", " +
        out.framesDecoded + " frames decoded, " + out.packetsLost + " packets lost" +
        (out.state === "disconnected" ? " (the link is down: waiting for it)" : "");
  }
  console.log("lumora-stats " + JSON.stringify(out));
  if (lost && asked === session && !reconnecting) reconnect(lost);
}

watch().then(() => setInterval(report, 1000), (e) => {
  status.textContent = "failed: " + e.message;
  console.log("lumora-error " + e.message);
});
</script>
</body>
</html>
)html";

}  // namespace lumora::whep
