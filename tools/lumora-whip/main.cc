// lumora-whip: publishes the camera to a WHIP endpoint (RFC 9725), the way media servers and SFUs
// take a stream in.
//
//   lumora-whip <URL> [--token T] [--no-audio]
//
// Opens the best-fitting camera at 640x480, encodes it (x264, Constrained Baseline, 1 Mbit/s),
// and, when there is a microphone and unless --no-audio, the best-fitting microphone beside it
// (48 kHz stereo, Opus at 64 kbit/s; without a microphone the offer has video only), POSTs the
// offer (application/sdp, every candidate inside) to URL, takes the answer, and sends
// until Ctrl+C, the end of the camera's stream or the end of the session; then DELETEs the
// session's URL. The bearer token comes from --token or, when that is absent, from the
// environment variable LUMORA_WHIP_TOKEN; it goes in an "Authorization: Bearer" header and is
// never printed or logged. Exit status: 0 after Ctrl+C or the end of the stream, 2 on a usage
// error or a failure.
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/queue.h"
#include "lumora/codec.h"
#include "lumora/lumora.h"
#include "lumora/mediastream.h"
#include "lumora/pkg/io/reader.h"
#include "lumora/track.h"
#include "lumora/version.h"
#include "lumora/webrtc/gst/peer_connection.h"
#include "tools/webrtc/media.h"

namespace {

using namespace lumora;

constexpr const char* kTokenVariable = "LUMORA_WHIP_TOKEN";

// An http or https URL split into the part that names the server and the path.
struct URL {
  std::string origin;  // "http://host:port"
  std::string path;    // "/whip/endpoint?x=y"
};

Expected<URL> parseURL(std::string_view text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string_view::npos ||
      (text.substr(0, scheme) != "http" && text.substr(0, scheme) != "https")) {
    return Unexpected(Errorf("the endpoint must be an http:// or https:// URL, got \"{}\"", text));
  }
  const size_t slash = text.find('/', scheme + 3);
  URL u;
  u.origin = std::string(text.substr(0, slash));
  u.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  if (u.origin.size() == scheme + 3) return Unexpected(Errorf("no host in \"{}\"", text));
  return u;
}

// The session's URL from a Location header, which may be relative to the endpoint.
Expected<URL> resolve(const URL& endpoint, const std::string& location) {
  if (location.empty())
    return Unexpected(NewError("the endpoint gave no Location for the session"));
  if (location.find("://") != std::string::npos) return parseURL(location);
  if (location.front() == '/') return URL{endpoint.origin, location};
  std::string base = endpoint.path.substr(0, endpoint.path.rfind('/') + 1);
  return URL{endpoint.origin, base + location};
}

httplib::Client client(const URL& u, const std::string& token) {
  httplib::Client c(u.origin);
  c.set_connection_timeout(10);
  c.set_read_timeout(20);
  c.set_follow_location(true);
  if (!token.empty()) c.set_bearer_token_auth(token);
  return c;
}

// What a reply says, without anything of the request (the token stays out of every message).
std::string describe(const httplib::Result& r) {
  if (!r) return fmt::format("no reply ({})", httplib::to_string(r.error()));
  std::string body = r->body.substr(0, 200);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return fmt::format("HTTP {}{}{}", r->status, body.empty() ? "" : ": ", body);
}

Error run(const URL& endpoint, const std::string& token, bool audio, const sigset_t& stopSignals) {
  Expected<webrtctool::Media> media = webrtctool::OpenMedia(audio);
  if (!media) return media.error();
  if (!media->withoutAudio.empty()) {
    std::fprintf(stderr, "the microphone cannot be used, sending video only: %s\n",
                 media->withoutAudio.c_str());
  }
  struct Closer {
    webrtctool::Media& m;
    ~Closer() { m.Close(); }
  } closeMedia{*media};
  TrackPtr camera = media->camera;
  TrackPtr microphone = media->microphone;

  // Why sending stopped: a signal, the camera's end or the session's.
  auto stop = std::make_shared<base::Queue<Error>>(4);
  camera->OnEnded([stop](Error err) { (void)stop->TrySend(std::move(err)); });
  gst::Config config;
  config.onState = [stop](gst::State s) {
    if (s == gst::State::Failed || s == gst::State::Disconnected) {
      (void)stop->TrySend(Errorf("the WebRTC session {}", gst::ToString(s)));
    }
  };
  Expected<gst::PeerConnectionPtr> pc = gst::PeerConnection::NewOfferer(config);
  if (!pc) return pc.error();
  struct PCCloser {
    gst::PeerConnectionPtr pc;
    ~PCCloser() { pc->Close(); }
  } closePC{*pc};

  Expected<webrtc::TrackPtr> bound = camera->Bind(*pc);
  if (!bound) return bound.error();
  struct Unbinder {
    TrackPtr t;
    gst::PeerConnectionPtr pc;
    ~Unbinder() {
      if (t) (void)t->Unbind(pc);
    }
  } unbind{camera, *pc};
  // The session goes on with the video when the microphone ends.
  Unbinder unbindAudio{nullptr, *pc};
  if (microphone) {
    microphone->OnEnded([](Error err) {
      std::fprintf(stderr, "the microphone ended: %s\n", err ? err.str().c_str() : "end of stream");
    });
    Expected<webrtc::TrackPtr> boundAudio = microphone->Bind(*pc);
    if (!boundAudio) return boundAudio.error();
    unbindAudio.t = microphone;
  }

  Expected<std::string> offer = (*pc)->Offer();
  if (!offer) return offer.error();
  httplib::Client post = client(endpoint, token);
  httplib::Result r = post.Post(endpoint.path, *offer, "application/sdp");
  if (!r || r->status != 201) {
    return Errorf("the WHIP endpoint refused the offer: {}", describe(r));
  }
  Expected<URL> session = resolve(endpoint, r->get_header_value("Location"));
  if (!session) return session.error();
  if (Error err = (*pc)->SetAnswer(r->body)) {
    (void)client(*session, token).Delete(session->path);
    return Errorf("the endpoint's answer: {}", err.str());
  }

  // Signals arrive on this thread, which waits for them beside the other reasons to stop.
  std::thread signals([stop, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    (void)stop->TrySend(sig == SIGUSR1 ? NewError("") : io::ErrEOF);
  });
  std::printf("Publishing to %s%s... Press Ctrl+c to stop\n", endpoint.origin.c_str(),
              endpoint.path.c_str());
  std::fflush(stdout);
  std::optional<Error> why = stop->Receive();
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();

  httplib::Result del = client(*session, token).Delete(session->path);
  if (!del || del->status / 100 != 2) {
    std::fprintf(stderr, "ending the session: %s\n", describe(del).c_str());
  }
  if (why && *why && *why != io::ErrEOF) return *why;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> url;
  std::optional<std::string> token;
  bool audio = true;
  const char* name = argc > 0 ? argv[0] : "lumora-whip";
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::printf(
        "usage: %s <URL> [--token T] [--no-audio]   (or the token in %s)\nPublishes the "
        "best-fitting camera to the WHIP endpoint at URL, and the best-fitting microphone as "
        "Opus\nbeside it when there is one (video only without); --no-audio sends video only "
        "in any case.\n",
        name, kTokenVariable);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("lumora-whip (lumora) %.*s\n", static_cast<int>(lumora::kVersion.size()),
                lumora::kVersion.data());
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--token" && i + 1 < argc) {
      token = argv[++i];
    } else if (a.rfind("--token=", 0) == 0) {
      token = std::string(a.substr(8));
    } else if (a == "--no-audio") {
      audio = false;
    } else if (!a.empty() && a.front() != '-' && !url) {
      url = std::string(a);
    } else {
      url.reset();
      break;
    }
  }
  if (!url) {
    std::fprintf(stderr, "usage: %s <URL> [--token T] [--no-audio]   (or the token in %s)\n", name,
                 kTokenVariable);
    return 2;
  }
  if (!token) {
    const char* env = std::getenv(kTokenVariable);
    token = env != nullptr ? env : "";
  }
  lumora::Expected<URL> endpoint = parseURL(*url);
  if (!endpoint) {
    std::fprintf(stderr, "%s\n", endpoint.error().str().c_str());
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (lumora::Error err = run(*endpoint, *token, audio, stop)) {
    std::fprintf(stderr, "%s\n", err.str().c_str());
    return 2;
  }
  return 0;
}
