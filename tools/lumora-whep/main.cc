// lumora-whep: the camera as a WHEP endpoint, for browsers and other WebRTC players.
//
//   lumora-whep [--listen ADDR:PORT] [--no-audio]      (default 127.0.0.1:8080)
//
// Opens the best-fitting camera at 640x480 and encodes it once (x264, Constrained Baseline, 1
// Mbit/s); every viewer gets that one encoding through a peer connection of its own. Beside it,
// when there is a microphone and unless --no-audio, the best-fitting microphone (48 kHz stereo),
// encoded once as Opus (64 kbit/s) for every viewer whose offer takes Opus; a viewer whose offer
// has no audio gets the video alone. Without a microphone the endpoint serves video only.
//   GET  /              a viewer page that plays the camera
//   POST /whep          an SDP offer (application/sdp, at most 64 KiB): 201, the session's URL in
//                       Location, the answer in the body (every candidate inside: no trickle ICE)
//   GET  /whep/ID       the session's state, video frames and audio packets sent, as JSON
//   DELETE /whep/ID     ends the session
// CORS headers let pages of other origins use the endpoint. Ctrl+C ends every session; the exit
// status is then 0, or 2 when the camera or the server cannot start.
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/codec.h"
#include "lumora/lumora.h"
#include "lumora/mediastream.h"
#include "lumora/rtp/random.h"
#include "lumora/track.h"
#include "lumora/version.h"
#include "lumora/webrtc/fanout.h"
#include "lumora/webrtc/gst/peer_connection.h"
#include "tools/lumora-whep/page.h"
#include "tools/webrtc/media.h"

namespace {

using namespace lumora;

constexpr size_t kMaxOfferBytes = 64 * 1024;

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
  std::shared_ptr<CountingTrack> audio;  // null: the viewer gets no audio
};

std::string newSessionID() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

// The camera, its one encoding, the microphone's and the viewers' sessions.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // `audio` is null when there is no microphone to send.
  Endpoint(std::shared_ptr<webrtc::Fanout> fanout, std::shared_ptr<webrtc::Fanout> audio)
      : fanout_(std::move(fanout)), audio_(std::move(audio)) {}

  void CameraEnded(Error err) {
    std::lock_guard lock(mu_);
    cameraErr_ = std::move(err);
  }

  // Status, content type and body of the reply to an offer; the session's id on success.
  struct Reply {
    int status;
    std::string body;
    std::string id;
  };

  Reply Offer(std::string offer) {
    {
      std::lock_guard lock(mu_);
      if (cameraErr_) return {503, fmt::format("the camera is gone: {}\n", cameraErr_.str()), {}};
      if (closing_) return {503, "the endpoint is shutting down\n", {}};
    }
    const std::string id = newSessionID();
    gst::Config config;
    config.onState = [self = weak_from_this(), id](gst::State s) {
      if (s != gst::State::Failed && s != gst::State::Closed && s != gst::State::Disconnected) {
        return;
      }
      if (std::shared_ptr<Endpoint> e = self.lock()) (void)e->End(id);
    };
    Expected<gst::PeerConnectionPtr> pc =
        gst::PeerConnection::NewAnswerer(std::move(offer), config);
    if (!pc) return {400, fmt::format("bad offer: {}\n", pc.error().str()), {}};
    std::vector<webrtc::RTPCodecPtr> codecs =
        (*pc)->GetRegisteredRTPCodecs(webrtc::RTPCodecTypeVideo);
    Expected<webrtc::TrackPtr> out = (*pc)->NewTrack(
        codecs.front()->PayloadType, rtp::RandomUint32(), "lumora-video", codecs.front()->MimeType);
    if (!out) {
      (*pc)->Close();
      return {500, fmt::format("cannot send to the viewer: {}\n", out.error().str()), {}};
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
        return {500, fmt::format("cannot send audio to the viewer: {}\n", a.error().str()), {}};
      }
      audio = std::make_shared<CountingTrack>(*a);
    }
    // Registered before the answer, so a viewer whose connection fails at once is ended.
    {
      std::lock_guard lock(mu_);
      sessions_[id] = Session{id, *pc, counted, audio};
    }
    Expected<std::string> answer = (*pc)->Answer();
    if (!answer) {
      End(id);
      return {400, fmt::format("cannot answer the offer: {}\n", answer.error().str()), {}};
    }
    {
      std::lock_guard lock(mu_);
      if (!sessions_.contains(id)) return {500, "the viewer's connection failed\n", {}};
    }
    fanout_->Add(counted);
    if (audio) audio_->Add(audio);
    return {201, std::move(*answer), id};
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
    fanout_->Remove(s.track);
    if (s.audio) audio_->Remove(s.audio);
    s.pc->Close();
    std::printf("viewer %s left\n", id.c_str());
    std::fflush(stdout);
    return true;
  }

  std::optional<std::string> Status(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    const Session& s = it->second;
    return fmt::format(R"({{"state":"{}","framesSent":{},"audio":{},"audioPacketsSent":{}}})",
                       gst::ToString(s.pc->CurrentState()), s.track->sent(),
                       s.audio ? "true" : "false", s.audio ? s.audio->sent() : 0);
  }

  void EndAll() {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (const auto& [id, s] : sessions_) ids.push_back(id);
    }
    for (const std::string& id : ids) End(id);
  }

 private:
  const std::shared_ptr<webrtc::Fanout> fanout_;
  const std::shared_ptr<webrtc::Fanout> audio_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
  Error cameraErr_;
  bool closing_ = false;
};

void cors(httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization, If-Match");
  res.set_header("Access-Control-Expose-Headers", "Location, Link");
}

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

Error run(const std::string& host, int port, bool audio, const sigset_t& stopSignals) {
  Expected<webrtctool::Media> media = webrtctool::OpenMedia(audio);
  if (!media) return media.error();
  if (!media->withoutAudio.empty()) {
    std::fprintf(stderr, "the microphone cannot be used, sending video only: %s\n",
                 media->withoutAudio.c_str());
  }
  TrackPtr camera = media->camera;
  TrackPtr microphone = media->microphone;

  // The one encoding of each: the camera bound once to a fan-out whose receivers are the viewers'
  // video tracks, the microphone to another for their audio tracks.
  auto fanout = std::make_shared<webrtc::Fanout>(std::vector<webrtc::RTPCodecPtr>{
      std::make_shared<webrtc::RTPCodec>(*media->x264->RTPCodec())});
  std::shared_ptr<webrtc::Fanout> audioFanout;
  if (microphone) {
    audioFanout = std::make_shared<webrtc::Fanout>(std::vector<webrtc::RTPCodecPtr>{
        std::make_shared<webrtc::RTPCodec>(*media->opus->RTPCodec())});
  }
  auto endpoint = std::make_shared<Endpoint>(fanout, audioFanout);
  camera->OnEnded([endpoint](Error err) { endpoint->CameraEnded(std::move(err)); });
  Expected<webrtc::TrackPtr> bound = camera->Bind(fanout);
  if (!bound) {
    media->Close();
    return bound.error();
  }
  if (microphone) {
    // The viewers keep the video when the microphone ends.
    microphone->OnEnded([](Error err) {
      std::fprintf(stderr, "the microphone ended: %s\n", err ? err.str().c_str() : "end of stream");
    });
    Expected<webrtc::TrackPtr> boundAudio = microphone->Bind(audioFanout);
    if (!boundAudio) {
      (void)camera->Unbind(fanout);
      media->Close();
      return boundAudio.error();
    }
  }

  httplib::Server server;
  server.set_payload_max_length(kMaxOfferBytes);
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    cors(res);
    if (!res.body.empty()) return;
    if (res.status == 413) {
      res.set_content(fmt::format("the offer is larger than {} bytes\n", kMaxOfferBytes),
                      "text/plain");
    } else if (res.status == 404) {
      res.set_content("not found\n", "text/plain");
    } else {
      res.set_content(fmt::format("HTTP {}\n", res.status), "text/plain");
    }
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(whep::kViewerPage, "text/html; charset=utf-8");
  });
  server.Options(R"(/whep(/[0-9a-f]+)?)", [](const httplib::Request&, httplib::Response& res) {
    cors(res);
    res.set_header("Accept-Post", "application/sdp");
    res.status = 204;
  });
  server.Post("/whep", [&](const httplib::Request& req, httplib::Response& res) {
    cors(res);
    const std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/sdp", 0) != 0) {
      res.status = 415;
      res.set_content("the offer must be sent as application/sdp\n", "text/plain");
      return;
    }
    Endpoint::Reply r = endpoint->Offer(req.body);
    res.status = r.status;
    if (r.status != 201) {
      res.set_content(r.body, "text/plain");
      return;
    }
    res.set_header("Location", "/whep/" + r.id);
    res.set_content(r.body, "application/sdp");
    std::printf("viewer %s joined\n", r.id.c_str());
    std::fflush(stdout);
  });
  server.Get(R"(/whep/([0-9a-f]+))", [&](const httplib::Request& req, httplib::Response& res) {
    cors(res);
    std::optional<std::string> status = endpoint->Status(req.matches[1]);
    if (!status) {
      res.status = 404;
      res.set_content(fmt::format("no session {}\n", std::string(req.matches[1])), "text/plain");
      return;
    }
    res.set_content(*status, "application/json");
  });
  server.Delete(R"(/whep/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    cors(res);
    if (!endpoint->End(req.matches[1])) {
      res.status = 404;
      res.set_content(fmt::format("no session {}\n", std::string(req.matches[1])), "text/plain");
      return;
    }
    res.status = 200;
  });

  Error err;
  if (!server.bind_to_port(host, port)) {
    err = Errorf("cannot listen on {}:{}", host, port);
  } else {
    // Ctrl+C (or SIGTERM) stops the server from this thread; the signals are blocked in every
    // other thread.
    std::thread waiter([&server, stopSignals] {
      int sig = 0;
      sigwait(&stopSignals, &sig);
      server.stop();
    });
    std::printf(
        "WHEP endpoint on http://%s:%d/whep, viewer page on http://%s:%d/ ... Press Ctrl+c "
        "to stop\n",
        host.c_str(), port, host.c_str(), port);
    std::fflush(stdout);
    if (!server.listen_after_bind()) err = NewError("the HTTP server failed");
    if (err) pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
  }
  endpoint->EndAll();
  (void)camera->Unbind(fanout);
  if (microphone) (void)microphone->Unbind(audioFanout);
  media->Close();
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8080";
  bool audio = true;
  const char* name = argc > 0 ? argv[0] : "lumora-whep";
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::printf(
        "usage: %s [--listen ADDR:PORT] [--no-audio]\nServes the best-fitting camera to WebRTC "
        "viewers (WHEP at /whep, a viewer page at /); 127.0.0.1:8080 by default.\nThe "
        "best-fitting microphone goes beside it as Opus when there is one (video only "
        "without);\n--no-audio sends video only in any case.\n",
        name);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("lumora-whep (lumora) %.*s\n", static_cast<int>(lumora::kVersion.size()),
                lumora::kVersion.data());
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a.rfind("--listen=", 0) == 0) {
      listen = std::string(a.substr(9));
    } else if (a == "--no-audio") {
      audio = false;
    } else {
      std::fprintf(stderr, "usage: %s [--listen ADDR:PORT] [--no-audio]\n", name);
      return 2;
    }
  }
  auto where = parseListen(listen);
  if (!where) {
    std::fprintf(stderr, "%s\n", where.error().str().c_str());
    return 2;
  }
  // Before any thread starts, so that every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (lumora::Error err = run(where->first, where->second, audio, stop)) {
    std::fprintf(stderr, "%s\n", err.str().c_str());
    return 2;
  }
  return 0;
}
