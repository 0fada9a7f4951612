// lumora-whip: publishes the camera to a WHIP endpoint (RFC 9725), the way media servers and SFUs
// take a stream in.
//
//   lumora-whip <URL> [--token-file PATH | --token T] [--ca-file PATH] [--timeout SECONDS]
//               [--no-audio] [the STUN and TURN options of tools/webrtc/ice.h]
//
// Opens the best-fitting camera at 640x480, encodes it (x264, Constrained Baseline, 1 Mbit/s),
// and, when there is a microphone and unless --no-audio, the best-fitting microphone beside it
// (48 kHz stereo, Opus at 64 kbit/s; without a microphone the offer has video only), POSTs the
// offer (application/sdp, every candidate inside) to URL, takes the answer, and sends until
// Ctrl+C, the end of the camera's stream or the end of the session; then DELETEs the session's URL
// (the answer's Location, resolved against the URL that answered).
//
// ICE uses the STUN and TURN servers of the options (--ice-server ...) or, when they name none, the
// ones that the endpoint names in the `Link` headers (rel="ice-server") of its reply to an OPTIONS
// request sent before the offer is made (under the POST's deadline): those of the 201 would come
// once gathering is over.
//
// The bearer token comes from --token-file (the file's first line), --token, or else the
// environment variable LUMORA_WHIP_TOKEN; --token is for compatibility only, as the command line
// is readable by every user of the machine (the program overwrites it, but only once it runs). The
// token goes in an "Authorization: Bearer" header to the endpoint's origin alone (scheme, host and
// port): not after a redirect to another one, not in the DELETE of a session on another one
// (tools/lumora-whip/http.h), and it is masked in everything the program prints.
//
// HTTP goes through libcurl: the POST has one deadline for all of it (connect, TLS, the whole
// answer; --timeout, 15 s by default), the DELETE one of 5 s; a reply over 64 KiB is refused
// unread; TLS certificates are verified (--ca-file: trust the authorities in that file instead of
// the system's). Ctrl+C or SIGTERM ends the program at every moment: before the offer is posted
// nothing is sent (ICE gathering is cut short), while the answer is awaited the request is dropped,
// while sending the session is deleted, and a second one ends that deletion. Exit status: 0 after Ctrl+C or the end of the
// stream when nothing failed, 2 on a usage error or a failure.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "lumora/base/error.h"
#include "lumora/base/queue.h"
#include "lumora/codec.h"
#include "lumora/lumora.h"
#include "lumora/mediastream.h"
#include "lumora/pkg/io/reader.h"
#include "lumora/track.h"
#include "lumora/version.h"
#include "lumora/webrtc/gst/peer_connection.h"
#include "tools/lumora-whip/http.h"
#include "tools/lumora-whip/token.h"
#include "tools/webrtc/ice.h"
#include "tools/webrtc/media.h"

namespace {

using namespace lumora;
using whiptool::Client;

constexpr const char* kTokenVariable = "LUMORA_WHIP_TOKEN";
constexpr std::chrono::milliseconds kDefaultDeadline{15'000};
constexpr std::chrono::milliseconds kDeleteDeadline{5'000};
constexpr double kMaxTimeoutSeconds = 3600;

constexpr const char* kUsage =
    "usage: %s <URL> [--token-file PATH | --token T] [--ca-file PATH] [--timeout SECONDS] "
    "[--no-audio]\n       %s\n       (or the token in %s)\n";

struct Options {
  whiptool::URL endpoint;
  std::string token;
  bool audio = true;
  std::chrono::milliseconds deadline = kDefaultDeadline;
  webrtctool::IceConfig ice;
};

// Writes `text` to standard error with the token masked: whatever an endpoint sent back may hold
// it.
void say(const std::string& token, std::string_view text) {
  std::string out = whiptool::Mask(text, token);
  std::fprintf(stderr, "%s\n", out.c_str());
}

// What a reply says, its body shortened, made printable and with the token masked.
std::string describe(const Client::Reply& r, const std::string& token) {
  std::string body = whiptool::Printable(whiptool::Mask(r.body, token), 200);
  return fmt::format("HTTP {}{}{}", r.status, body.empty() ? "" : ": ", body);
}

// Ends the session at `session`, sending the token only to the endpoint's own origin. Ends early
// on an interruption that comes after the call.
void deleteSession(Client& client, const Options& o, const whiptool::URL& session) {
  Client::Request del;
  del.method = "DELETE";
  del.url = session;
  del.deadline = kDeleteDeadline;
  if (whiptool::SameOrigin(session, o.endpoint)) del.token = o.token;
  Expected<Client::Reply> r = client.Do(del, client.Interrupts());
  if (!r) {
    say(o.token, fmt::format("the session at {} was not deleted: {}", session.shown, r.error()));
  } else if (r->status / 100 != 2) {
    say(o.token, fmt::format("ending the session at {}: {}", session.shown, describe(*r, o.token)));
  }
}

// The ICE servers for the offer: those of the options, or else those that the endpoint names in
// reply to OPTIONS (none when its reply, whatever its status, names none). An endpoint that does
// not reply at all (it cannot be reached, its TLS fails, no whole reply within the deadline) is an
// error, as it would be for the offer.
Expected<std::vector<gst::IceServer>> iceServers(Client& client, const Options& o) {
  if (!o.ice.empty()) return o.ice.ForPeer("lumora-whip");
  Client::Request ask;
  ask.method = "OPTIONS";
  ask.url = o.endpoint;
  ask.token = o.token;
  ask.deadline = o.deadline;
  Expected<Client::Reply> r = client.Do(ask, 0);
  if (!r) return Unexpected(r.error());
  // Credentials go to the endpoint's origin alone, and come only from it.
  if (r->status / 100 != 2 || !whiptool::SameOrigin(r->url, o.endpoint)) {
    return std::vector<gst::IceServer>{};
  }
  webrtctool::LinkedServers linked = webrtctool::ParseLinkHeaders(r->links);
  for (const std::string& why : linked.skipped) {
    say(o.token, fmt::format("an ICE server that the endpoint names is left out: {}",
                             whiptool::Printable(why, 200)));
  }
  return linked.servers;
}

// The connection whose offer is being made, which a stop signal closes so that gathering ends at
// once.
struct Offering {
  std::mutex mu;
  bool stopped = false;
  gst::PeerConnectionPtr pc;

  // On a stop signal.
  void Stop() {
    gst::PeerConnectionPtr closing;
    {
      std::lock_guard lock(mu);
      stopped = true;
      closing = pc;
    }
    if (closing) closing->Close();
  }
};

// Publishes until `stop` says why it should end. An interruption (Ctrl+C) is a reason to stop, not
// a failure.
Error run(const Options& o, Client& client, const std::shared_ptr<base::Queue<Error>>& stop,
          Offering& offering) {
  auto interrupted = [&client] { return client.Interrupts() > 0; };
  Expected<webrtctool::Media> media = webrtctool::OpenMedia(o.audio);
  if (!media) return media.error();
  struct Closer {
    webrtctool::Media& m;
    ~Closer() { m.Close(); }
  } closeMedia{*media};
  if (interrupted()) return {};
  if (!media->withoutAudio.empty()) {
    std::fprintf(stderr, "the microphone cannot be used, sending video only: %s\n",
                 media->withoutAudio.c_str());
  }
  TrackPtr camera = media->camera;
  TrackPtr microphone = media->microphone;

  // Why sending stopped: a signal, the camera's end or the session's.
  camera->OnEnded([stop](Error err) { (void)stop->TrySend(std::move(err)); });
  Expected<std::vector<gst::IceServer>> servers = iceServers(client, o);
  if (interrupted() || (!servers && servers.error() == whiptool::ErrInterrupted)) return {};
  if (!servers) return Errorf("the WHIP endpoint {}: {}", o.endpoint.shown, servers.error());
  gst::Config config;
  config.iceServers = std::move(*servers);
  config.relayOnly = o.ice.relayOnly();
  const bool named = !config.iceServers.empty();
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

  // ICE gathering may take long; an interruption during it closes the connection, which ends it.
  {
    std::lock_guard lock(offering.mu);
    if (offering.stopped) return {};
    offering.pc = *pc;
  }
  Expected<std::string> offer = (*pc)->Offer();
  {
    std::lock_guard lock(offering.mu);
    offering.pc = nullptr;
  }
  if (interrupted()) return {};
  if (!offer) return offer.error();

  Client::Request post;
  post.method = "POST";
  post.url = o.endpoint;
  post.body = std::move(*offer);
  post.contentType = "application/sdp";
  post.token = o.token;
  post.deadline = o.deadline;
  Expected<Client::Reply> r = client.Do(post, 0);
  if (!r && r.error() == whiptool::ErrInterrupted) return {};
  if (!r) return Errorf("the WHIP endpoint {}: {}", o.endpoint.shown, r.error());
  if (r->status != 201) {
    // A redirect to another origin went there without the token: say so, that is likely why.
    std::string where;
    if (!whiptool::SameOrigin(r->url, o.endpoint)) {
      where = fmt::format(" (from {}, redirected to from the endpoint{})", r->url.shown,
                          o.token.empty() ? "" : "; the token goes to the endpoint's origin alone");
    }
    return Errorf("the WHIP endpoint refused the offer: {}{}", describe(*r, o.token), where);
  }
  if (!named && !webrtctool::ParseLinkHeaders(r->links).servers.empty()) {
    std::fprintf(stderr,
                 "the endpoint names ICE servers in its answer alone, after gathering: give them "
                 "with --ice-server to use them\n");
  }
  Expected<whiptool::URL> session = whiptool::Resolve(r->url, r->location);
  if (!session) return Errorf("the WHIP endpoint's session: {}", session.error());
  if (Error err = (*pc)->SetAnswer(std::move(r->body))) {
    deleteSession(client, o, *session);
    return Errorf("the endpoint's answer: {}", err);
  }

  std::printf("Publishing to %s... Press Ctrl+c to stop\n", o.endpoint.shown.c_str());
  std::fflush(stdout);
  std::optional<Error> why = stop->Receive();
  deleteSession(client, o, *session);
  if (why && *why && *why != io::ErrEOF) return *why;
  return {};
}

// The value of option `name` at argv[i], given as "--name VALUE" or "--name=VALUE"; advances i
// past it. Null when argv[i] is not that option; `missing` when it has no value.
const char* optionValue(int argc, char** argv, int& i, std::string_view name, bool& missing) {
  std::string_view a = argv[i];
  if (a == name) {
    if (i + 1 >= argc) {
      missing = true;
      return nullptr;
    }
    return argv[++i];
  }
  if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
    return argv[i] + name.size() + 1;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "lumora-whip";
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::printf(kUsage, name, webrtctool::kIceUsage, kTokenVariable);
    std::printf(
        "Publishes the best-fitting camera to the WHIP endpoint at URL, and the best-fitting "
        "microphone as\nOpus beside it when there is one (video only without).\n"
        "  --token-file PATH  the bearer token: the first line of PATH (or set %s;\n"
        "                     --token T works too, but shows T to other users of the machine)\n"
        "  --ca-file PATH     trust the certificate authorities in PATH instead of the system's\n"
        "  --timeout SECONDS  how long connecting and the whole answer may take (default %lld)\n"
        "  --no-audio         send video only\n"
        "%s"
        "Without --ice-server, the ICE servers that the endpoint names in reply to OPTIONS.\n",
        kTokenVariable, static_cast<long long>(kDefaultDeadline.count() / 1000),
        webrtctool::kIceHelp);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("lumora-whip (lumora) %.*s\n", static_cast<int>(lumora::kVersion.size()),
                lumora::kVersion.data());
    return std::fflush(stdout) == 0 ? 0 : 2;
  }

  std::optional<std::string> url, token, tokenFile, caFile, timeout;
  bool audio = true;
  bool tokenOnCommandLine = false;
  bool usage = false;
  webrtctool::IceOptions ice;
  for (int i = 1; i < argc && !usage; ++i) {
    bool missing = false;
    if (webrtctool::TakeIceOption(argc, argv, i, ice, missing)) {
      usage = missing;
    } else if (const char* v = optionValue(argc, argv, i, "--token", missing)) {
      usage = token.has_value();
      token = v;
      tokenOnCommandLine = true;
      // Out of the process list from now on (it was readable until here).
      std::memset(const_cast<char*>(v), 'x', std::strlen(v));
    } else if (const char* f = optionValue(argc, argv, i, "--token-file", missing)) {
      usage = tokenFile.has_value();
      tokenFile = f;
    } else if (const char* c = optionValue(argc, argv, i, "--ca-file", missing)) {
      usage = caFile.has_value();
      caFile = c;
    } else if (const char* t = optionValue(argc, argv, i, "--timeout", missing)) {
      usage = timeout.has_value();
      timeout = t;
    } else if (missing) {
      usage = true;
    } else if (std::string_view(argv[i]) == "--no-audio") {
      audio = false;
    } else if (argv[i][0] != '\0' && argv[i][0] != '-' && !url) {
      url = argv[i];
    } else {
      usage = true;
    }
  }
  if (usage || !url) {
    std::fprintf(stderr, kUsage, name, webrtctool::kIceUsage, kTokenVariable);
    return 2;
  }
  if (token && tokenFile) {
    std::fprintf(stderr, "%s: give either --token or --token-file, not both\n", name);
    return 2;
  }

  Options o;
  o.audio = audio;
  {
    lumora::Expected<webrtctool::IceConfig> made =
        webrtctool::IceConfig::Make(ice, /*serversFromPeer=*/true);
    if (!made) {
      std::fprintf(stderr, "%s: %s\n", name, made.error().str().c_str());
      return 2;
    }
    o.ice = std::move(*made);
  }
  if (timeout) {
    char* end = nullptr;
    errno = 0;
    const double s = std::strtod(timeout->c_str(), &end);
    if (timeout->empty() || *end != '\0' || errno != 0 || !std::isfinite(s) || s <= 0 ||
        s > kMaxTimeoutSeconds) {
      std::fprintf(stderr,
                   "%s: --timeout takes a number of seconds above 0 and at most %g, not "
                   "\"%s\"\n",
                   name, kMaxTimeoutSeconds, whiptool::Printable(*timeout, 40).c_str());
      return 2;
    }
    o.deadline = std::chrono::milliseconds(std::max<long long>(1, std::llround(s * 1000)));
  }
  if (tokenFile) {
    Expected<std::string> t = whiptool::ReadTokenFile(*tokenFile);
    if (!t) {
      std::fprintf(stderr, "%s: %s\n", name, t.error().str().c_str());
      return 2;
    }
    o.token = std::move(*t);
  } else if (token) {
    o.token = std::move(*token);
  } else if (const char* env = std::getenv(kTokenVariable)) {
    o.token = env;
  }
  if (!o.token.empty()) {
    if (lumora::Error err = whiptool::CheckToken(o.token)) {
      std::fprintf(stderr, "%s: %s\n", name, err.str().c_str());
      return 2;
    }
  }
  if (tokenOnCommandLine && !o.token.empty()) {
    std::fprintf(stderr,
                 "%s: a token given with --token is visible to other users of this machine; give "
                 "it with --token-file or %s instead\n",
                 name, kTokenVariable);
  }
  lumora::Expected<whiptool::URL> endpoint = whiptool::ParseURL(*url);
  if (!endpoint) {
    std::fprintf(stderr, "%s: the endpoint %s\n", name, endpoint.error().str().c_str());
    return 2;
  }
  o.endpoint = std::move(*endpoint);
  whiptool::ClientOptions clientOptions;
  clientOptions.userAgent = fmt::format("lumora-whip/{}", lumora::kVersion);
  if (caFile) {
    // Checked here, so that a wrong path is named as such instead of as a TLS failure later.
    std::FILE* f = std::fopen(caFile->c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "%s: cannot open the CA file %s: %s\n", name, caFile->c_str(),
                   std::strerror(errno));
      return 2;
    }
    std::fclose(f);
    clientOptions.caFile = *caFile;
  }

  // Every thread started from here on has the stop signals blocked; one thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  lumora::Expected<std::unique_ptr<Client>> client = Client::New(clientOptions);
  if (!client) {
    std::fprintf(stderr, "%s: %s\n", name, client.error().str().c_str());
    return 2;
  }
  auto stop = std::make_shared<lumora::base::Queue<lumora::Error>>(4);
  Client& http = **client;
  Offering offering;
  std::thread signals([&http, &offering, stop, stopSignals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stopSignals, &sig) != 0 || sig == SIGUSR1) return;
      http.Interrupt();
      offering.Stop();
      (void)stop->TrySend(lumora::io::ErrEOF);
    }
  });
  lumora::Error err = run(o, http, stop, offering);
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();
  if (err) {
    say(o.token, err.message());
    return 2;
  }
  return 0;
}
