// The viewer page that lumora-whep serves at "/": a video element and the script that asks the
// endpoint for the stream, video and audio (one WHEP session; the offer is sent at once and its ICE
// candidates follow by PATCH as the browser finds them, trickle ICE). The video plays in a muted
// video element, which every browser starts on its own; the sound in an audio element of its own,
// which a browser may start only after a click on the page.
//
// When the endpoint wants a token, the page takes it from the URL's fragment (`#token=T`, which
// browsers never send to the server; the page then drops it from the address bar) or, after a 401,
// asks for it in a form, and sends it as `Authorization: Bearer T` with its offer.
//
// Before its offer the page asks the endpoint for its STUN and TURN servers with an OPTIONS
// request (with the token: TURN servers come only with it), which names them in `Link` headers,
// and gathers with them; the 201 of the offer would come too late, once gathering has begun. A
// token typed into the form loads the page again with it, so that it gathers with those servers.
// `#ice-transport-policy=relay` in the fragment makes every path go through a TURN server.
//
// Once a second the page shows, and writes to the console as one line starting with
// "lumora-stats ", what the browser reports of the stream: frames received and decoded, the
// picture size, packets lost, audio samples received, concealed and made up from the redundancy
// of the packets after them, the audio level, how many frames and audio packets the endpoint sent
// to this viewer, the encoding it sends (its rung) and the bandwidth it estimates for the viewer,
// and when (in ms from the page's start) the offer was begun (`createOffer`), the answer came and
// the first frame was shown; and the video's freezes (count, seconds), the NACKs, PLIs and FIRs it
// sent, its key frames decoded, retransmitted packets, packets and bytes received; how its trickle
// ICE went (candidates sent and taken, the endpoint's received, fragments refused); and the type
// and address of the local and the remote candidate of the path in use.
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
let offerMs = null;
const hash = new URLSearchParams(location.hash.slice(1));
let token = hash.get("token");
const iceTransportPolicy = hash.get("ice-transport-policy") || "all";
if (location.hash) history.replaceState(null, "", location.pathname + location.search);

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
    // Anew with the token, which may bring TURN servers to gather with.
    hash.set("token", token);
    history.replaceState(null, "", location.pathname + location.search + "#" + hash);
    location.reload();
    return new Promise(() => {});
  }
}

function authorization() {
  return token ? { "Authorization": "Bearer " + token } : {};
}

// The ICE servers of a `Link` header value: its links split at commas outside <...> and quoted
// strings, those whose rel is ice-server as RTCIceServer entries.
function linkedIceServers(header) {
  const servers = [];
  if (!header) return servers;
  const links = [];
  let cur = "", quote = false, angle = false;
  for (let i = 0; i < header.length; i++) {
    const c = header[i];
    if (quote && c === "\\") { cur += c + (header[++i] || ""); continue; }
    if (quote) { if (c === '"') quote = false; }
    else if (c === '"') quote = true;
    else if (c === "<") angle = true;
    else if (c === ">") angle = false;
    else if (c === "," && !angle) { links.push(cur); cur = ""; continue; }
    cur += c;
  }
  links.push(cur);
  for (const link of links) {
    const m = /^\s*<([^>]*)>(.*)$/s.exec(link);
    if (!m) continue;
    const params = {};
    const re = /;\s*([A-Za-z-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;\s]*))/g;
    for (let p = re.exec(m[2]); p !== null; p = re.exec(m[2])) {
      params[p[1].toLowerCase()] = p[2] !== undefined ? p[2].replace(/\\(.)/g, "$1") : p[3];
    }
    if (!(params.rel || "").toLowerCase().split(/\s+/).includes("ice-server")) continue;
    if ((params["credential-type"] || "password").toLowerCase() !== "password") continue;
    const server = { urls: m[1] };
    if (params.username !== undefined) server.username = params.username;
    if (params.credential !== undefined) server.credential = params.credential;
    servers.push(server);
  }
  return servers;
}

// What the endpoint's OPTIONS names; none when it cannot be asked.
async function iceServers() {
  try {
    const res = await fetch(endpoint, { method: "OPTIONS", headers: authorization() });
    return linkedIceServers(res.headers.get("Link"));
  } catch (e) {
    return [];
  }
}

// A connection with the endpoint's ICE servers; without them if the browser refuses them.
function connection(servers) {
  try {
    return new RTCPeerConnection({ iceServers: servers, iceTransportPolicy });
  } catch (e) {
    console.log("lumora-ice-refused " + e.message);
    return new RTCPeerConnection();
  }
}

// Trickle ICE: the offer goes out at once, and the browser's candidates follow it by PATCH to the
// session, one request at a time (those found meanwhile wait for the next), then the end of them.
// A reply of 200 brings the endpoint's candidates found since its answer.
// Once the browser's candidates have ended, a fragment of the credentials alone asks for the
// endpoint's that come later (a STUN server's answer takes a while), until their end, a few times
// a second for at most 10 s.
const trickle = { pending: [], ended: false, endSent: false, busy: false, etag: null,
                  ufrag: "", pwd: "", mid: "0", sent: 0, received: 0, refused: 0,
                  serverEnded: false, asks: 0, ask: false };

function fragment(sdp, pc) {
  let mid = null;
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith("a=mid:")) mid = line.slice(6);
    else if (line.startsWith("a=candidate:")) {
      pc.addIceCandidate({ candidate: line.slice(2), sdpMid: mid }).catch(() => {});
      trickle.received++;
    } else if (line === "a=end-of-candidates" && mid !== null) {
      trickle.serverEnded = true;
      pc.addIceCandidate({ candidate: "", sdpMid: mid }).catch(() => {});
    }
  }
}

function sendCandidates(pc) {
  const t = trickle;
  if (!session || t.busy || (!t.pending.length && (!t.ended || t.endSent) && !t.ask)) return;
  t.ask = false;
  const batch = t.pending.splice(0);
  const end = t.ended && !t.endSent;
  let body = "a=ice-ufrag:" + t.ufrag + "\r\na=ice-pwd:" + t.pwd + "\r\n";
  const mids = [...new Set(batch.map((c) => c.mid))];
  if (!mids.length && end) mids.push(t.mid);
  for (const mid of mids) {
    body += "m=audio 9 RTP/AVP 0\r\na=mid:" + mid + "\r\n";
    for (const c of batch) if (c.mid === mid) body += "a=" + c.candidate + "\r\n";
    if (end) body += "a=end-of-candidates\r\n";
  }
  t.busy = true;
  fetch(session, { method: "PATCH", body,
                   headers: { "Content-Type": "application/trickle-ice-sdpfrag",
                              "If-Match": t.etag || "*" } })
    .then(async (res) => {
      if (end) t.endSent = true;
      if (res.status === 200) fragment(await res.text(), pc);
      if (res.status === 200 || res.status === 204) t.sent += batch.length;
      else t.refused++;
    })
    .catch(() => {})
    .finally(() => {
      t.busy = false;
      if (t.endSent && !t.serverEnded && !t.pending.length && t.asks < 30) {
        t.asks++;
        setTimeout(() => { t.ask = true; sendCandidates(pc); }, 300);
      }
      sendCandidates(pc);
    });
}

// An answer that trying again would not change: the endpoint refused the offer itself.
class Refused extends Error {}

async function watch() {
  const pc = connection(await iceServers());
  current = pc;
  // Each session trickles afresh.
  Object.assign(trickle, { pending: [], ended: false, endSent: false, busy: false, etag: null,
                           sent: 0, received: 0, refused: 0, serverEnded: false, asks: 0,
                           ask: false });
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
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) {
      trickle.pending.push({ mid: e.candidate.sdpMid, candidate: e.candidate.candidate });
    } else if (!e.candidate) {
      trickle.ended = true;
    }
    sendCandidates(pc);
  };
  offerMs = performance.now() - started;
  await pc.setLocalDescription(await pc.createOffer());
  const offer = pc.localDescription.sdp;
  trickle.ufrag = (offer.match(/a=ice-ufrag:(\S+)/) || ["", ""])[1];
  trickle.pwd = (offer.match(/a=ice-pwd:(\S+)/) || ["", ""])[1];
  trickle.mid = (offer.match(/a=mid:(\S+)/) || ["", "0"])[1];
  const res = await post(offer);
  const body = await res.text();
  if (res.status !== 201) {
    const why = res.status + " " + body;
    // Busy (503) and the like may pass; a refused offer or origin would be refused again.
    throw res.status >= 400 && res.status < 500 && res.status !== 404 && res.status !== 429
        ? new Refused(why) : new Error(why);
  }
  session = new URL(res.headers.get("Location"), endpoint);
  trickle.etag = res.headers.get("ETag");
  answeredMs = performance.now() - started;
  await pc.setRemoteDescription({ type: "answer", sdp: body });
  sendCandidates(pc);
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
  const out = { ms: Math.round(performance.now() - started), offerMs, firstFrameMs, answeredMs,
                state: pc ? pc.connectionState : "new", framesReceived: 0, framesDecoded: 0,
                width: 0, height: 0, packetsLost: 0, codec: "", framesSent: null,
                audio: false, audioSamplesReceived: 0, audioLevel: 0, audioCodec: "",
                audioPacketsSent: null, audioConcealedSamples: 0, audioFecPacketsReceived: 0,
                rung: null, estimate: null,
                trickle: { sent: trickle.sent, ended: trickle.endSent, received: trickle.received,
                           refused: trickle.refused, serverEnded: trickle.serverEnded },
                reconnects, note, localCandidateType: "", localAddress: "",
                remoteCandidateType: "", remoteAddress: "" };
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
      out.audioConcealedSamples = s.concealedSamples || 0;
      out.audioFecPacketsReceived = s.fecPacketsReceived || 0;
      const c = stats.get(s.codecId);
      if (c) out.audioCodec = c.mimeType + "/" + c.clockRate + "/" + (c.channels || 1);
    }
    if (s.type === "transport" && s.selectedCandidatePairId) {
      const pair = stats.get(s.selectedCandidatePairId);
      const local = pair && stats.get(pair.localCandidateId);
      const remote = pair && stats.get(pair.remoteCandidateId);
      if (local) { out.localCandidateType = local.candidateType; out.localAddress = local.address; }
      if (remote) {
        out.remoteCandidateType = remote.candidateType;
        out.remoteAddress = remote.address;
      }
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
        out.trickle.taken = session.candidatesTaken;
        out.rung = session.rung;
        out.estimate = session.estimate;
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
