// lumora-whep: the camera as a WHEP endpoint, for browsers and other WebRTC players.
//
//   lumora-whep [--listen ADDR:PORT] [--no-audio] [--max-viewers N] [--token T | --token-file PATH]
//               [--allow-origin ORIGIN]... [--host NAME]... [--tls-cert PATH --tls-key PATH]
//               [the STUN and TURN options of tools/webrtc/ice.h]
//
// Opens the best-fitting camera at 640x480 and encodes it once (x264, Constrained Baseline, 1
// Mbit/s); every viewer gets that one encoding through a peer connection of its own, unless its
// link carries less: each viewer's bandwidth is estimated from its RTCP (receiver reports' loss,
// REMB) and it is moved (at a key frame) to the highest of up to three encodings that fits, 1
// Mbit/s, 500 kbit/s or 250 kbit/s at 320x240; a lower one is encoded only while a viewer is on it,
// once for all of them. Beside it,
// when there is a microphone and unless --no-audio, the best-fitting microphone (48 kHz stereo),
// encoded once as Opus (64 kbit/s) for every viewer whose offer takes Opus; a viewer whose offer
// has no audio gets the video alone. Without a microphone the endpoint serves video only.
//   GET  /              a viewer page that plays the camera
//   POST /whep          an SDP offer (application/sdp, at most 64 KiB): 201, the session's URL in
//                       Location, the answer in the body; every candidate inside it, unless the
//                       offer says a=ice-options:trickle: then at once, the rest by PATCH
//   PATCH /whep/ID      trickle ICE (application/trickle-ice-sdpfrag, If-Match: the ETag of the
//                       201): the viewer's candidates; 204, or 200 with ours found since
//   GET  /whep/ID       the session's state, video frames and audio packets sent, candidates
//                       taken by PATCH, the viewer's encoding ("rung", 0 the highest, and its
//                       "rungBitRate") and bandwidth estimate ("estimate", "loss", "remb"), as JSON
//   DELETE /whep/ID     ends the session
// 127.0.0.1:8080 by default. With a token (--token, --token-file, or LUMORA_WHEP_TOKEN), POST /whep
// needs `Authorization: Bearer T`; a session's URL (128 random bits) is what reading or ending it
// takes. At most --max-viewers sessions at once (16 by default), 503 with Retry-After beyond, as
// when the host runs short of descriptors or threads. Pages of the server's own origin may use the
// endpoint, others only when --allow-origin names them; requests for a host name other than an IP
// address, localhost or a --host name are refused (421). --tls-cert and --tls-key serve the page
// and the endpoint over HTTPS. What the HTTP side enforces against slow, idle or oversized
// requests is in http.h. Ctrl+C (or SIGTERM) ends every session; the exit status is then 0, or 2
// when the camera or the server cannot start.
//
// "--listen [::]:PORT" listens on every IPv6 and IPv4 address. The STUN and TURN servers
// (--ice-server ...) serve the endpoint's own connections and are named to viewers in `Link`
// headers (rel="ice-server") on the 201 of POST /whep and on OPTIONS /whep, where the viewer page
// reads them before its offer. TURN servers, with their credentials (made for each reply with
// --turn-secret), go only to a request that carries the token when one is set.
#include <fmt/format.h>
#include <signal.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/text.h"
#include "lumora/codec.h"
#include "lumora/lumora.h"
#include "lumora/mediastream.h"
#include "lumora/rtp/random.h"
#include "lumora/track.h"
#include "lumora/version.h"
#include "lumora/webrtc/fanout.h"
#include "lumora/webrtc/gst/peer_connection.h"
#include "lumora/webrtc/ladder.h"
#include "lumora/webrtc/sdpfrag.h"
#include "tools/lumora-whep/http.h"
#include "tools/lumora-whep/page.h"
#include "tools/webrtc/ice.h"
#include "tools/webrtc/media.h"

namespace {

using namespace lumora;
namespace http = lumora::whep::http;

constexpr size_t kMaxOfferBytes = 64 * 1024;
// Each viewer costs about 1 Mbit/s of upload, two threads and a dozen descriptors: 16 fill a
// 20 Mbit/s uplink and stay far inside the usual limit of 1,024 descriptors.
constexpr int kDefaultMaxViewers = 16;
constexpr const char* kRetryAfter = "5";

// A viewer's track, counting the frames it took.
class CountingTrack final : public webrtc::Track {
 public:
  explicit CountingTrack(webrtc::TrackPtr out) : out_(std::move(out)) {}
  Error WriteSample(webrtc::Sample s) override {
    Error err = out_->WriteSample(std::move(s));
    if (!err) sent_.fetch_add(1, std::memory_order_relaxed);
    return err;
  }
  bool TakeKeyFrameRequest() override { return out_->TakeKeyFrameRequest(); }
  uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  const webrtc::TrackPtr out_;
  std::atomic<uint64_t> sent_{0};
};

struct Session {
  std::string id;
  gst::PeerConnectionPtr pc;
  std::shared_ptr<CountingTrack> track;
  std::shared_ptr<CountingTrack> audio;          // null: the viewer gets no audio
  std::shared_ptr<webrtc::Ladder::Viewer> rung;  // null until the session is answered
  // Trickle ICE: the entity tag of the session's ICE session, the viewer's ICE username fragment
  // (another one asks for an ICE restart), ours with our password and first mid (what our
  // fragments carry), how many candidates the viewer sent, and whether it was told that ours
  // ended.
  std::string etag;
  std::string remoteUfrag;
  std::string localUfrag;
  std::string localPwd;
  std::vector<std::string> mids;
  size_t remoteCandidates = 0;
  bool endSent = false;
};

// The most candidates one viewer may send: a host has a few per interface and address family.
constexpr size_t kMaxRemoteCandidates = 100;
// The most a trickle fragment may hold.
constexpr size_t kMaxFragmentBytes = 16 * 1024;

std::string sdpAttribute(std::string_view sdp, std::string_view name) {
  std::vector<std::string> all = webrtc::SDPAttributes(sdp, name);
  return all.empty() ? std::string() : all.front();
}

// Whether an offer says that its maker takes candidates after the answer (`a=ice-options` with
// "trickle", at the session's level or a section's).
bool offersTrickle(std::string_view sdp) {
  for (size_t at = sdp.find("a=ice-options:"); at != std::string_view::npos;
       at = sdp.find("a=ice-options:", at + 1)) {
    const size_t end = sdp.find('\n', at);
    if (sdp.substr(at, end == std::string_view::npos ? end : end - at).find("trickle") !=
        std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The encodings: the camera's full bit rate, half and a quarter of it. A viewer's budget for video
// is its estimate less what its audio takes (Opus at 64 kbit/s with its packets' headers).
constexpr int64_t kAudioAllowance = 80'000;
// How often each viewer's estimate is looked at.
constexpr std::chrono::milliseconds kAdaptInterval{500};

constexpr size_t kSessionIDBytes = 16;

// 128 bits from the kernel's cryptographic source, as 32 hex digits.
Expected<std::string> newSessionID() {
  unsigned char bytes[kSessionIDBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Errorf("no random source: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  std::string id;
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

bool isSessionID(std::string_view s) {
  if (s.size() != 2 * kSessionIDBytes) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The camera, its one encoding, the microphone's and the viewers' sessions.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // `audio` is null when there is no microphone to send.
  Endpoint(std::shared_ptr<webrtc::Ladder> ladder, std::shared_ptr<webrtc::Fanout> audio,
           int maxViewers, webrtctool::IceConfig ice)
      : ladder_(std::move(ladder)),
        audio_(std::move(audio)),
        maxViewers_(maxViewers),
        ice_(std::move(ice)) {}

  // The `Link` headers that name the ICE servers to a viewer: the TURN servers only to one that
  // `authorized` lets in, each with credentials of its own under a TURN secret.
  std::vector<std::string> IceLinks(bool authorized) const {
    std::vector<std::string> out;
    const std::string name = fmt::format("viewer-{:08x}", rtp::RandomUint32());
    for (const gst::IceServer& s : ice_.ForPeer(name)) {
      if (s.IsTurn() && !authorized) continue;
      out.push_back(webrtctool::LinkHeader(s));
    }
    return out;
  }

  // Moves each viewer to the rung its estimate carries, on a thread of its own, until `EndAll`.
  void StartAdapting() {
    adapter_ = std::thread([this] {
      std::string said;  // the last failure reported, said once while it lasts
      std::unique_lock lock(mu_);
      while (!closing_) {
        adapting_.wait_for(lock, kAdaptInterval, [&] { return closing_; });
        if (closing_) break;
        std::vector<Session> all;
        for (const auto& [id, s] : sessions_) {
          if (s.rung) all.push_back(s);
        }
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        for (const Session& s : all) {
          // A viewer whose path shows no limit tries the rung above its own.
          int64_t budget = webrtc::KnownLimit(s.pc->Estimate());
          if (budget != INT64_MAX && s.audio) budget -= kAudioAllowance;
          if (Error err = ladder_->Update(s.rung, budget, now); err && err.str() != said) {
            said = err.str();
            std::fprintf(stderr, "cannot encode a lower rung: %s\n", said.c_str());
          }
        }
        ladder_->StopIdle(now);
        lock.lock();
      }
    });
  }

  void CameraEnded(Error err) {
    std::lock_guard lock(mu_);
    cameraErr_ = std::move(err);
  }

  // Status and body of the reply to an offer; the session's id on success. `retry`: a 503 that
  // may succeed later.
  struct Reply {
    int status;
    std::string body;
    std::string id;
    bool retry = false;
  };
  // The reply to a trickle ICE fragment; `etag`, the session's, where there is one.
  struct PatchReply {
    int status;
    std::string body;
    std::string etag;
  };

  Reply Offer(std::string offer) {
    {
      std::lock_guard lock(mu_);
      if (cameraErr_) return {503, fmt::format("the camera is gone: {}\n", cameraErr_.str()), {}};
      if (closing_) return {503, "the endpoint is shutting down\n", {}};
      if (static_cast<int>(sessions_.size()) + joining_ >= maxViewers_) {
        return {503, "the endpoint has as many viewers as it takes; try again later\n", {}, true};
      }
      ++joining_;
    }
    Reply r = join(std::move(offer));
    std::lock_guard lock(mu_);
    --joining_;
    return r;
  }

  // Ends a session; false when there is none of that id.
  bool End(const std::string& id) {
    Session s;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) return false;
      s = std::move(it->second);
      sessions_.erase(it);
    }
    if (s.rung) ladder_->Remove(s.rung);
    if (s.audio) audio_->Remove(s.audio);
    s.pc->Close();
    std::printf("viewer %s left\n", id.c_str());
    std::fflush(stdout);
    return true;
  }

  // A trickle ICE fragment of the viewer for session `id`, with the `If-Match` it came with: 204,
  // or 200 with a fragment of the candidates the endpoint found since (and the end of them once
  // gathering is over); 404 for no such session, 428 without If-Match, 412 for another ICE
  // session's tag, 400 for what is no fragment, 422 for an ICE restart (which this endpoint does
  // not do: the session goes on as it was), for a media section the session does not have, or for
  // too many candidates. A refused fragment changes nothing.
  PatchReply Patch(const std::string& id, std::optional<std::string_view> ifMatch,
                   std::string_view body) {
    gst::PeerConnectionPtr pc;
    std::string remoteUfrag;
    std::vector<std::string> mids;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) return {404, "no such session\n", {}};
      if (!ifMatch) return {428, "a trickle ICE fragment needs If-Match\n", {}};
      const std::string_view tag = base::TrimBlanks(*ifMatch);
      if (tag != "*" && tag != it->second.etag) {
        return {412, "the fragment is for another ICE session\n", {}};
      }
      pc = it->second.pc;
      remoteUfrag = it->second.remoteUfrag;
      mids = it->second.mids;
    }
    Expected<webrtc::Fragment> frag = webrtc::ParseFragment(body);
    if (!frag)
      return {400, fmt::format("not a trickle ICE fragment: {}\n", frag.error().str()), {}};
    if (!frag->ufrag.empty() && frag->ufrag != remoteUfrag) {
      return {422, "this endpoint does not restart ICE: the session goes on as it was\n", {}};
    }
    // Every section is checked before any candidate is added, so that a refused fragment adds none.
    for (const webrtc::FragmentSection& section : frag->sections) {
      if (std::find(mids.begin(), mids.end(), section.mid) == mids.end()) {
        return {422, "the fragment names a media section that the session does not have\n", {}};
      }
    }
    size_t count = 0;
    for (const webrtc::FragmentSection& section : frag->sections)
      count += section.candidates.size();
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) return {404, "no such session\n", {}};
      if (it->second.remoteCandidates + count > kMaxRemoteCandidates) {
        return {
            422, fmt::format("a session takes at most {} candidates\n", kMaxRemoteCandidates), {}};
      }
      it->second.remoteCandidates += count;
    }
    for (const webrtc::FragmentSection& section : frag->sections) {
      for (const std::string& c : section.candidates) {
        if (Error err = pc->AddRemoteCandidate({section.mid, 0, c})) {
          return {422, fmt::format("cannot take a candidate: {}\n", err.str()), {}};
        }
      }
    }
    if (frag->endOfCandidates) (void)pc->EndOfRemoteCandidates();
    return ours(id, pc);
  }

  // The entity tag of session `id`'s ICE session; empty when there is no such session.
  std::string ETag(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? std::string() : it->second.etag;
  }

  std::optional<std::string> Status(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    const Session& s = it->second;
    const webrtc::BandwidthEstimate e = s.pc->Estimate();
    const size_t rung = s.rung ? s.rung->Rung() : 0;
    return fmt::format(
        R"({{"state":"{}","framesSent":{},"audio":{},"audioPacketsSent":{},"candidatesTaken":{},)"
        R"("rung":{},"rungBitRate":{},"estimate":{},"loss":{:.3f},"remb":{}}})",
        gst::ToString(s.pc->CurrentState()), s.track->sent(), s.audio ? "true" : "false",
        s.audio ? s.audio->sent() : 0, s.remoteCandidates, rung, ladder_->BitRate(rung), e.BitRate,
        e.Loss, e.Remb);
  }

  ~Endpoint() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    adapting_.notify_all();
    if (adapter_.joinable()) adapter_.join();
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  void EndAll() {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (const auto& [id, s] : sessions_) ids.push_back(id);
    }
    adapting_.notify_all();
    if (adapter_.joinable()) adapter_.join();
    for (const std::string& id : ids) End(id);
  }

 private:
  // A refusal for want of descriptors or threads: the others keep playing, the viewer may retry.
  static Reply failed(int status, std::string_view what, const Error& err) {
    if (err == gst::ErrResourcesExhausted) {
      return {
          503, "the host is short of resources for another viewer; try again later\n", {}, true};
    }
    return {status, fmt::format("{}: {}\n", what, err.str()), {}};
  }

  Reply join(std::string offer) {
    Expected<std::string> made = newSessionID();
    if (!made) return {500, fmt::format("cannot make a session: {}\n", made.error().str()), {}};
    const std::string id = *made;
    const bool trickle = offersTrickle(offer);
    const std::string remoteUfrag = sdpAttribute(offer, "ice-ufrag");
    gst::Config config;
    config.iceServers = ice_.ForPeer("lumora-whep");
    config.relayOnly = ice_.relayOnly();
    config.consentTimeout = ice_.peerTimeout();
    // A viewer whose link drops keeps its session until its connection says it is gone.
    config.onState = [self = weak_from_this(), id](gst::State s) {
      if (s != gst::State::Failed && s != gst::State::Closed) return;
      if (std::shared_ptr<Endpoint> e = self.lock()) (void)e->End(id);
    };
    Expected<gst::PeerConnectionPtr> pc =
        gst::PeerConnection::NewAnswerer(std::move(offer), config);
    if (!pc) return failed(400, "bad offer", pc.error());
    std::vector<webrtc::RTPCodecPtr> codecs =
        (*pc)->GetRegisteredRTPCodecs(webrtc::RTPCodecTypeVideo);
    Expected<webrtc::TrackPtr> out = (*pc)->NewTrack(
        codecs.front()->PayloadType, rtp::RandomUint32(), "lumora-video", codecs.front()->MimeType);
    if (!out) {
      (*pc)->Close();
      return failed(500, "cannot send to the viewer", out.error());
    }
    auto counted = std::make_shared<CountingTrack>(*out);
    // The microphone for a viewer whose offer takes Opus; the others get the video alone.
    std::shared_ptr<CountingTrack> audio;
    std::vector<webrtc::RTPCodecPtr> audioCodecs =
        audio_ ? (*pc)->GetRegisteredRTPCodecs(webrtc::RTPCodecTypeAudio)
               : std::vector<webrtc::RTPCodecPtr>{};
    if (!audioCodecs.empty()) {
      Expected<webrtc::TrackPtr> a =
          (*pc)->NewTrack(audioCodecs.front()->PayloadType, rtp::RandomUint32(), "lumora-audio",
                          audioCodecs.front()->MimeType);
      if (!a) {
        (*pc)->Close();
        return failed(500, "cannot send audio to the viewer", a.error());
      }
      audio = std::make_shared<CountingTrack>(*a);
    }
    // Registered before the answer, so a viewer whose connection fails at once is ended.
    {
      std::lock_guard lock(mu_);
      Session& s = sessions_[id];
      s.id = id;
      s.pc = *pc;
      s.track = counted;
      s.audio = audio;
    }
    // A viewer that trickles gets the answer at once, with the candidates found so far; the others
    // get every candidate in it.
    Expected<std::string> answer = trickle ? (*pc)->TrickleAnswer() : (*pc)->Answer();
    if (!answer) {
      End(id);
      return failed(400, "cannot answer the offer", answer.error());
    }
    Expected<std::string> etag = newSessionID();
    if (!etag) {
      End(id);
      return {500, fmt::format("cannot make a session: {}\n", etag.error().str()), {}};
    }
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) return {500, "the viewer's connection failed\n", {}};
      Session& s = it->second;
      s.etag = fmt::format("\"{}\"", etag->substr(0, 16));
      s.remoteUfrag = remoteUfrag;
      s.localUfrag = sdpAttribute(*answer, "ice-ufrag");
      s.localPwd = sdpAttribute(*answer, "ice-pwd");
      s.mids = webrtc::SDPAttributes(*answer, "mid");
      s.endSent = !trickle;
    }
    std::shared_ptr<webrtc::Ladder::Viewer> rung = ladder_->Add(counted);
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) {
        ladder_->Remove(rung);
        return {500, "the viewer's connection failed\n", {}};
      }
      it->second.rung = rung;
    }
    if (audio) audio_->Add(audio);
    return {201, std::move(*answer), id};
  }

  // 200 with our candidates found since the last reply, and their end once gathering is over, or
  // 204 when there is nothing new.
  PatchReply ours(const std::string& id, const gst::PeerConnectionPtr& pc) {
    Expected<gst::Gathered> g = pc->NextCandidates(std::chrono::milliseconds(0));
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (!g || it == sessions_.end()) return {204, {}, {}};
    Session& s = it->second;
    const bool end = g->complete && !s.endSent;
    if (g->candidates.empty() && !end) return {204, {}, s.etag};
    webrtc::Fragment f;
    f.ufrag = s.localUfrag;
    f.pwd = s.localPwd;
    for (const gst::Candidate& c : g->candidates) {
      if (f.sections.empty() || f.sections.back().mid != c.mid) f.sections.push_back({c.mid, {}});
      f.sections.back().candidates.push_back(c.candidate);
    }
    if (end) {
      if (f.sections.empty()) f.sections.push_back({s.mids.empty() ? "0" : s.mids.front(), {}});
      f.sections.back().endOfCandidates = true;
      s.endSent = true;
    }
    return {200, webrtc::WriteFragment(f), s.etag};
  }

  const std::shared_ptr<webrtc::Ladder> ladder_;
  const std::shared_ptr<webrtc::Fanout> audio_;
  const int maxViewers_;
  const webrtctool::IceConfig ice_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
  int joining_ = 0;  // offers being answered, counted against maxViewers_
  Error cameraErr_;
  bool closing_ = false;
  std::condition_variable adapting_;
  std::thread adapter_;
};

// Whether a Content-Type names the media type `want` (lower case) exactly, parameters allowed.
bool isType(std::string_view type, std::string_view want) {
  const std::string_view media = base::TrimBlanks(type.substr(0, type.find(';')));
  if (media.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(media[i])) != want[i]) return false;
  }
  return true;
}

bool isSDP(std::string_view type) { return isType(type, "application/sdp"); }

Expected<std::pair<std::string, int>> parseListen(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return Unexpected(Errorf("--listen wants ADDR:PORT, got \"{}\"", text));
  }
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return Unexpected(Errorf("bad port in \"{}\"", text));
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return Unexpected(Errorf("bad port in \"{}\"", text));
  return std::pair{host, port};
}

// The whole of a small file: a token, a certificate, a key.
Expected<std::string> readSmallFile(const std::string& path, std::string_view what) {
  constexpr size_t kMax = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Errorf("cannot read the {} {}: {}", what, path, std::strerror(errno)));
  std::string out;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > kMax) return Unexpected(Errorf("the {} {} is too large", what, path));
  }
  if (in.bad()) return Unexpected(Errorf("cannot read the {} {}", what, path));
  return out;
}

// A token as given: surrounding white space (a file's last newline) dropped; printable ASCII
// without spaces, as a header carries it. The error never shows the token.
Expected<std::string> checkToken(std::string token, std::string_view from) {
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  size_t lead = 0;
  while (lead < token.size() && std::isspace(static_cast<unsigned char>(token[lead]))) ++lead;
  token.erase(0, lead);
  if (token.empty()) return Unexpected(Errorf("the token from {} is empty", from));
  for (char c : token) {
    if (c < 0x21 || c > 0x7e) {
      return Unexpected(Errorf("the token from {} must be printable ASCII without spaces", from));
    }
  }
  return token;
}

struct Settings {
  std::string host;
  int port = 0;
  bool audio = true;
  int maxViewers = kDefaultMaxViewers;
  std::string token;
  std::vector<std::string> allowOrigins;
  std::vector<std::string> hostNames;
  std::string tlsCert;  // PEM text
  std::string tlsKey;
  webrtctool::IceConfig ice;
};

void route(http::Server& server, const std::shared_ptr<Endpoint>& endpoint) {
  server.Route("GET", "/", [](const http::Request&) {
    http::Response r;
    r.type = "text/html; charset=utf-8";
    r.body = whep::kViewerPage;
    return r;
  });
  server.Route("OPTIONS", "/whep", [endpoint](const http::Request& req) {
    http::Response r;
    r.status = 204;
    r.headers.emplace_back("Accept-Post", "application/sdp");
    r.headers.emplace_back("Accept-Patch", std::string(webrtc::kTrickleFragmentType));
    for (std::string& link : endpoint->IceLinks(req.authorized)) {
      r.headers.emplace_back("Link", std::move(link));
    }
    return r;
  });
  server.Route("POST", "/whep",
               [endpoint](const http::Request& req) {
                 if (!isSDP(req.Header("Content-Type").value_or(""))) {
                   return http::Response::Text(415, "the offer must be sent as application/sdp\n");
                 }
                 Endpoint::Reply r = endpoint->Offer(req.body);
                 if (r.status != 201) {
                   http::Response res = http::Response::Text(r.status, r.body);
                   if (r.retry) res.headers.emplace_back("Retry-After", kRetryAfter);
                   return res;
                 }
                 http::Response res;
                 res.status = 201;
                 res.type = "application/sdp";
                 res.body = std::move(r.body);
                 res.headers.emplace_back("Location", "/whep/" + r.id);
                 if (std::string tag = endpoint->ETag(r.id); !tag.empty()) {
                   res.headers.emplace_back("ETag", std::move(tag));
                 }
                 res.headers.emplace_back("Accept-Patch",
                                          std::string(webrtc::kTrickleFragmentType));
                 for (std::string& link : endpoint->IceLinks(true)) {
                   res.headers.emplace_back("Link", std::move(link));
                 }
                 std::printf("viewer %s joined\n", r.id.c_str());
                 std::fflush(stdout);
                 return res;
               },
               {.slow = true, .authorized = true});
  server.Route("GET", "/whep/", [endpoint](const http::Request& req) {
    std::optional<std::string> status =
        isSessionID(req.rest) ? endpoint->Status(req.rest) : std::nullopt;
    if (!status) return http::Response::Text(404, "no such session\n");
    http::Response r;
    r.type = "application/json";
    r.body = std::move(*status);
    return r;
  });
  // Trickle ICE: the viewer's candidates, and ours in the reply. Like reading or ending the
  // session, it takes the session's URL and no token.
  server.Route(
      "PATCH", "/whep/",
      [endpoint](const http::Request& req) {
        if (!isSessionID(req.rest)) return http::Response::Text(404, "no such session\n");
        if (!isType(req.Header("Content-Type").value_or(""), webrtc::kTrickleFragmentType)) {
          return http::Response::Text(
              415, "a session takes trickle ICE fragments (application/trickle-ice-sdpfrag)\n");
        }
        Endpoint::PatchReply r = endpoint->Patch(req.rest, req.Header("If-Match"), req.body);
        http::Response res;
        if (r.status == 200 || r.status == 204) {
          res.status = r.status;
          if (r.status == 200) res.type = std::string(webrtc::kTrickleFragmentType);
          res.body = std::move(r.body);
        } else {
          res = http::Response::Text(r.status, r.body);
        }
        if (!r.etag.empty()) res.headers.emplace_back("ETag", r.etag);
        return res;
      },
      {.maxBody = kMaxFragmentBytes});
  server.Route("DELETE", "/whep/", [endpoint](const http::Request& req) {
    if (!isSessionID(req.rest) || !endpoint->End(req.rest)) {
      return http::Response::Text(404, "no such session\n");
    }
    return http::Response{};
  });
}

Error run(const Settings& s, const sigset_t& stopSignals) {
  // What the first viewer's connection would wait for, made while the camera opens.
  Error prepared;
  std::thread preparing([&prepared] { prepared = gst::Prepare(); });
  Expected<webrtctool::Media> media = webrtctool::OpenMedia(s.audio);
  preparing.join();
  if (!media) return media.error();
  if (prepared) {
    media->Close();
    return prepared;
  }
  if (!media->withoutAudio.empty()) {
    std::fprintf(stderr, "the microphone cannot be used, sending video only: %s\n",
                 media->withoutAudio.c_str());
  }
  TrackPtr camera = media->camera;
  TrackPtr microphone = media->microphone;

  // The camera's encodings, each bound to a fan-out whose receivers are the viewers' video tracks
  // on that rung; the microphone's one encoding to another fan-out for their audio tracks. The
  // lowest rung encodes the picture at half the width and height: a quarter of the bit rate
  // spread over the full size blurs it more than the smaller size does.
  const int64_t full = media->x264->BitRate;
  auto quarter = std::make_shared<x264::Params>(*media->x264);
  quarter->BitRate = full / 4;
  // The half-size track while the lowest rung is encoded; the ladder starts and stops its rungs
  // one at a time.
  auto small = std::make_shared<TrackPtr>();
  // The camera's end handler holds the endpoint, which holds the ladder: the ladder holds the
  // camera weakly.
  std::weak_ptr<Track> cam = camera;
  Expected<std::shared_ptr<webrtc::Ladder>> ladder = webrtc::Ladder::New(
      {full, full / 2, full / 4}, {std::make_shared<webrtc::RTPCodec>(*media->x264->RTPCodec())},
      {[cam, quarter, small](size_t index, webrtc::PeerConnectionPtr rung) -> Error {
         TrackPtr source = cam.lock();
         if (!source) return NewError("the camera is closed");
         if (index == 2) {
           Expected<TrackPtr> half = webrtctool::HalfSizeTrack(source, quarter);
           if (!half) return half.error();
           source = *half;
         }
         Expected<webrtc::TrackPtr> bound = source->Bind(std::move(rung));
         if (!bound) return bound.error();
         if (index == 2) *small = source;
         return {};
       },
       [cam, small](size_t index, webrtc::PeerConnectionPtr rung) {
         if (index != 2) {
           if (TrackPtr camera = cam.lock()) (void)camera->Unbind(rung);
         } else if (*small) {
           (void)(*small)->Unbind(rung);
           small->reset();
         }
       }});
  if (!ladder) {
    media->Close();
    return ladder.error();
  }
  std::shared_ptr<webrtc::Fanout> audioFanout;
  if (microphone) {
    audioFanout = std::make_shared<webrtc::Fanout>(std::vector<webrtc::RTPCodecPtr>{
        std::make_shared<webrtc::RTPCodec>(*media->opus->RTPCodec())});
  }
  auto endpoint = std::make_shared<Endpoint>(*ladder, audioFanout, s.maxViewers, s.ice);
  camera->OnEnded([endpoint](Error err) { endpoint->CameraEnded(std::move(err)); });
  if (Error err = (*ladder)->Start()) {
    media->Close();
    return err;
  }
  if (microphone) {
    // The viewers keep the video when the microphone ends.
    microphone->OnEnded([](Error err) {
      std::fprintf(stderr, "the microphone ended: %s\n", err ? err.str().c_str() : "end of stream");
    });
    Expected<webrtc::TrackPtr> boundAudio = microphone->Bind(audioFanout);
    if (!boundAudio) {
      (*ladder)->Stop();
      media->Close();
      return boundAudio.error();
    }
  }

  http::Options options;
  options.host = s.host;
  options.port = s.port;
  options.tlsCert = s.tlsCert;
  options.tlsKey = s.tlsKey;
  options.hostNames = s.hostNames;
  options.allowOrigins = s.allowOrigins;
  options.token = s.token;
  options.maxBody = kMaxOfferBytes;
  http::Server server(std::move(options));
  route(server, endpoint);

  Error err = server.Start();
  if (!err) {
    endpoint->StartAdapting();
    const bool tls = !s.tlsCert.empty();
    const std::string where = s.host.find(':') != std::string::npos
                                  ? fmt::format("[{}]:{}", s.host, s.port)
                                  : fmt::format("{}:{}", s.host, s.port);
    if (!http::IsLoopback(s.host)) {
      if (s.token.empty()) {
        std::fprintf(stderr,
                     "warning: listening on %s without a token: anyone on the network can watch "
                     "the camera (set --token-file, LUMORA_WHEP_TOKEN or --token)\n",
                     where.c_str());
      } else if (!tls) {
        std::fprintf(stderr,
                     "warning: listening on %s without TLS: the token crosses the network in the "
                     "clear (use --tls-cert and --tls-key, or a TLS reverse proxy)\n",
                     where.c_str());
      }
    }
    const char* scheme = tls ? "https" : "http";
    std::printf("WHEP endpoint on %s://%s/whep, viewer page on %s://%s/ ... Press Ctrl+c to stop\n",
                scheme, where.c_str(), scheme, where.c_str());
    std::fflush(stdout);
    // Ctrl+C (or SIGTERM), waited for here; the signals are blocked in every other thread.
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.Stop();
  }
  endpoint->EndAll();
  (*ladder)->Stop();
  if (microphone) (void)microphone->Unbind(audioFanout);
  media->Close();
  return err;
}

constexpr const char* kUsage =
    "usage: %s [--listen ADDR:PORT] [--no-audio] [--max-viewers N]\n"
    "       [--token T | --token-file PATH] [--allow-origin ORIGIN]... [--host NAME]...\n"
    "       [--tls-cert PATH --tls-key PATH]\n"
    "       %s\n";

constexpr const char* kHelp =
    "Serves the best-fitting camera to WebRTC viewers (WHEP at /whep, a viewer page at /);\n"
    "127.0.0.1:8080 by default. The best-fitting microphone goes beside it as Opus when there is\n"
    "one (video only without); --no-audio sends video only in any case.\n"
    "  --max-viewers N       sessions at once (default 16); 503 with Retry-After beyond\n"
    "  --token-file PATH     viewers need this bearer token to join (also LUMORA_WHEP_TOKEN, or\n"
    "                        --token T, which other users can read in the process list)\n"
    "  --allow-origin ORIGIN pages of ORIGIN may use the endpoint too (repeatable; * for any)\n"
    "  --host NAME           a host name the server answers for besides IP addresses and\n"
    "                        localhost (repeatable; NAME or NAME:PORT)\n"
    "  --tls-cert PATH, --tls-key PATH   serve over HTTPS with this PEM certificate and key\n"
    "  --listen [::]:PORT    every IPv6 and IPv4 address; the ICE servers below are also named to\n"
    "                        viewers (Link headers; TURN only to viewers with the token)\n";

}  // namespace

int main(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "lumora-whep";
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::printf(kUsage, name, lumora::webrtctool::kIceUsage);
    std::printf("%s%s", kHelp, lumora::webrtctool::kIceHelp);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("lumora-whep (lumora) %.*s\n", static_cast<int>(lumora::kVersion.size()),
                lumora::kVersion.data());
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  auto usage = [name] {
    std::fprintf(stderr, kUsage, name, lumora::webrtctool::kIceUsage);
    return 2;
  };
  auto fail = [](const lumora::Error& err) {
    std::fprintf(stderr, "%s\n", err.str().c_str());
    return 2;
  };
  std::string listen = "127.0.0.1:8080";
  Settings s;
  std::optional<std::string> token, tokenFile, certFile, keyFile;
  std::optional<std::string> maxViewers;
  lumora::webrtctool::IceOptions ice;
  for (int i = 1; i < argc; ++i) {
    bool missing = false;
    if (lumora::webrtctool::TakeIceOption(argc, argv, i, ice, missing)) {
      if (missing) return usage();
      continue;
    }
    std::string_view a = argv[i];
    // "--name VALUE" or "--name=VALUE"
    auto value = [&](std::string_view opt) -> std::optional<std::string> {
      if (a == opt && i + 1 < argc) return std::string(argv[++i]);
      if (a.size() > opt.size() && a.starts_with(opt) && a[opt.size()] == '=') {
        return std::string(a.substr(opt.size() + 1));
      }
      return std::nullopt;
    };
    if (auto v = value("--listen")) {
      listen = *v;
    } else if (a == "--no-audio") {
      s.audio = false;
    } else if (auto v = value("--max-viewers")) {
      maxViewers = *v;
    } else if (auto v = value("--token")) {
      token = *v;
    } else if (auto v = value("--token-file")) {
      tokenFile = *v;
    } else if (auto v = value("--allow-origin")) {
      s.allowOrigins.push_back(*v);
    } else if (auto v = value("--host")) {
      s.hostNames.push_back(*v);
    } else if (auto v = value("--tls-cert")) {
      certFile = *v;
    } else if (auto v = value("--tls-key")) {
      keyFile = *v;
    } else {
      return usage();
    }
  }
  auto where = parseListen(listen);
  if (!where) return fail(where.error());
  s.host = where->first;
  s.port = where->second;
  if (maxViewers) {
    const std::string& v = *maxViewers;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno != 0 || n < 1 || n > 10000) {
      return fail(lumora::NewError("--max-viewers wants a number from 1 to 10000"));
    }
    s.maxViewers = static_cast<int>(n);
  }
  if (token && tokenFile) return fail(lumora::NewError("give --token or --token-file, not both"));
  std::optional<std::pair<std::string, std::string>> given;  // the token and where it came from
  if (tokenFile) {
    auto text = readSmallFile(*tokenFile, "token file");
    if (!text) return fail(text.error());
    given = std::pair{*text, "--token-file " + *tokenFile};
  } else if (token) {
    given = std::pair{*token, std::string("--token")};
  } else if (const char* env = std::getenv("LUMORA_WHEP_TOKEN"); env != nullptr && *env) {
    given = std::pair{std::string(env), std::string("LUMORA_WHEP_TOKEN")};
  }
  if (given) {
    auto checked = checkToken(std::move(given->first), given->second);
    if (!checked) return fail(checked.error());
    s.token = std::move(*checked);
  }
  if (certFile.has_value() != keyFile.has_value()) {
    return fail(lumora::NewError("--tls-cert and --tls-key go together"));
  }
  if (certFile) {
    auto cert = readSmallFile(*certFile, "certificate");
    if (!cert) return fail(cert.error());
    auto key = readSmallFile(*keyFile, "key");
    if (!key) return fail(key.error());
    s.tlsCert = std::move(*cert);
    s.tlsKey = std::move(*key);
  }
  for (const std::string& o : s.allowOrigins) {
    if (o != "*" && !o.starts_with("http://") && !o.starts_with("https://")) {
      return fail(lumora::NewError("--allow-origin wants * or an origin such as https://host"));
    }
  }
  auto iceConfig = lumora::webrtctool::IceConfig::Make(ice);
  if (!iceConfig) return fail(iceConfig.error());
  s.ice = std::move(*iceConfig);
  // Before any thread starts, so that every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (lumora::Error err = run(s, stop)) return fail(err);
  return 0;
}
