// lumora-whip: publishes the camera to a WHIP endpoint (RFC 9725), the way media servers and SFUs
// take a stream in.
//
//   lumora-whip <URL> [--token-file PATH | --token T] [--ca-file PATH] [--timeout SECONDS]
//               [--no-audio] [the STUN and TURN options of tools/webrtc/ice.h]
//
// Opens the best-fitting camera at 640x480, encodes it (x264, Constrained Baseline, 1 Mbit/s, less
// when the endpoint's feedback says the path carries less: receiver reports' loss and REMB),
// and, when there is a microphone and unless --no-audio, the best-fitting microphone beside it
// (48 kHz stereo, Opus at 64 kbit/s; without a microphone the offer has video only), POSTs the
// offer (application/sdp) to URL as soon as it is made, takes the answer, PATCHes the candidates
// found after the offer to the session (trickle ICE), and sends until Ctrl+C, the end of the
// camera's stream or the end of the session; then DELETEs the session's URL (the answer's
// Location, resolved against the URL that answered). An endpoint that answers PATCH with 405 or
// 501 takes no trickle ICE: its session is deleted and a whole offer, every candidate inside,
// posted instead.
//
// ICE uses the STUN and TURN servers of the options (--ice-server ...) or, when they name none, the
// ones that the endpoint names in the `Link` headers (rel="ice-server") of its reply to an OPTIONS
// request sent before the offer is made (under the POST's deadline): ICE gathers with its servers
// from the start, so those of the 201 would come too late.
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
// while sending the session is deleted, and a second one ends that deletion. Exit status: 0 after
// Ctrl+C or the end of the stream when nothing failed, 2 on a usage error or a failure.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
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
#include "lumora/webrtc/sdpfrag.h"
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

// How one attempt at publishing ended: why it stopped (a failure, or nothing), or that the
// endpoint takes no trickle ICE and the offer must go whole.
struct Outcome {
  Error err;
  bool wholeOffer = false;
};

// What trickling our candidates to the session came to.
struct Trickled {
  std::optional<Error> stopped;  // a reason to stop came meanwhile (empty: Ctrl+C)
  bool refused = false;          // the endpoint answered PATCH with 405 or 501
};

// Sends the candidates that ICE finds after the offer to the session at `session`, each batch in a
// trickle ICE fragment by PATCH, until gathering ends (the last one says so), and adds those that
// the endpoint sends back. Ends early on a stop, on a refusal of trickle ICE, or when the endpoint
// fails a fragment otherwise (said on standard error: the session goes on with what it has).
Trickled trickleCandidates(const Options& o, Client& client,
                           const std::shared_ptr<base::Queue<Error>>& stop, gst::PeerConnection& pc,
                           const std::string& offer, const whiptool::URL& session,
                           std::string etag) {
  Trickled out;
  const auto attribute = [&offer](std::string_view name) {
    std::vector<std::string> all = webrtc::SDPAttributes(offer, name);
    return all.empty() ? std::string() : all.front();
  };
  const std::string firstMid = attribute("mid");
  if (etag.empty()) etag = "*";
  const auto deadline = std::chrono::steady_clock::now() + o.deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (client.Interrupts() > 0) {
      out.stopped = Error();
      return out;
    }
    if (std::optional<Error> why = stop->TryReceive()) {
      out.stopped = std::move(*why);
      return out;
    }
    Expected<gst::Gathered> g = pc.NextCandidates(std::chrono::milliseconds(100));
    if (!g) {
      say(o.token, fmt::format("ICE candidates: {}", g.error()));
      return out;
    }
    if (g->candidates.empty() && !g->complete) continue;
    webrtc::Fragment f;
    f.ufrag = attribute("ice-ufrag");
    f.pwd = attribute("ice-pwd");
    for (const gst::Candidate& c : g->candidates) {
      if (f.sections.empty() || f.sections.back().mid != c.mid) f.sections.push_back({c.mid, {}});
      f.sections.back().candidates.push_back(c.candidate);
    }
    if (g->complete) {
      if (f.sections.empty()) f.sections.push_back({firstMid, {}});
      f.sections.back().endOfCandidates = true;
    }
    Client::Request patch;
    patch.method = "PATCH";
    patch.url = session;
    patch.body = webrtc::WriteFragment(f);
    patch.contentType = std::string(webrtc::kTrickleFragmentType);
    patch.ifMatch = etag;
    if (whiptool::SameOrigin(session, o.endpoint)) patch.token = o.token;
    patch.deadline = o.deadline;
    Expected<Client::Reply> r = client.Do(patch, 0);
    if (!r && r.error() == whiptool::ErrInterrupted) {
      out.stopped = Error();
      return out;
    }
    if (!r) {
      say(o.token, fmt::format("sending ICE candidates to {}: {}", session.shown, r.error()));
      return out;
    }
    if (r->status == 405 || r->status == 501) {
      out.refused = true;
      return out;
    }
    if (r->status != 200 && r->status != 204) {
      say(o.token, fmt::format("the endpoint refused ICE candidates: {}", describe(*r, o.token)));
      return out;
    }
    if (!r->etag.empty()) etag = r->etag;
    if (r->status == 200) {
      Expected<webrtc::Fragment> theirs = webrtc::ParseFragment(r->body);
      if (!theirs) {
        say(o.token, fmt::format("the endpoint's ICE candidates: {}", theirs.error()));
      } else {
        for (const webrtc::FragmentSection& section : theirs->sections) {
          for (const std::string& c : section.candidates) {
            if (Error err = pc.AddRemoteCandidate({section.mid, 0, c})) {
              say(o.token, fmt::format("an ICE candidate of the endpoint: {}", err));
            }
          }
        }
        if (theirs->endOfCandidates) (void)pc.EndOfRemoteCandidates();
      }
    }
    if (g->complete) return out;
  }
  say(o.token, "ICE gathering did not end in time: no more candidates are sent");
  return out;
}

// One attempt: a connection with the camera and the microphone bound to it, its offer (trickled,
// or whole), the answer, and then sending until `stop` says why it should end. An interruption
// (Ctrl+C) is a reason to stop, not a failure.
Outcome publish(const Options& o, Client& client, const std::shared_ptr<base::Queue<Error>>& stop,
                Offering& offering, webrtctool::Media& media,
                const std::vector<gst::IceServer>& servers, bool trickle) {
  auto interrupted = [&client] { return client.Interrupts() > 0; };
  TrackPtr camera = media.camera;
  TrackPtr microphone = media.microphone;
  // A connection given up for a whole offer ends no later attempt.
  auto current = std::make_shared<std::atomic<bool>>(true);
  gst::Config config;
  config.iceServers = servers;
  config.relayOnly = o.ice.relayOnly();
  config.consentTimeout = o.ice.peerTimeout();
  // The one encoding follows the estimate of what the path to the endpoint carries, up to the
  // camera's rate; the estimate starts where the camera and the microphone together are.
  config.adaptVideoBitRate = media.x264->BitRate;
  config.bandwidth.Start = media.x264->BitRate + (microphone ? media.opus->BitRate : 0);
  config.bandwidth.Max = 2 * config.bandwidth.Start;
  // A link that drops for a while is ridden out: only a connection that says the endpoint is gone
  // ends the session.
  config.onState = [stop, current](gst::State s) {
    if (s == gst::State::Failed && current->load()) {
      (void)stop->TrySend(Errorf("the WebRTC session {}", gst::ToString(s)));
    }
  };
  Expected<gst::PeerConnectionPtr> pc = gst::PeerConnection::NewOfferer(config);
  if (!pc) return {pc.error()};
  struct PCCloser {
    gst::PeerConnectionPtr pc;
    ~PCCloser() { pc->Close(); }
  } closePC{*pc};
  struct Ended {
    std::shared_ptr<std::atomic<bool>> current;
    ~Ended() { current->store(false); }
  } ended{current};

  Expected<webrtc::TrackPtr> bound = camera->Bind(*pc);
  if (!bound) return {bound.error()};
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
    Expected<webrtc::TrackPtr> boundAudio = microphone->Bind(*pc);
    if (!boundAudio) return {boundAudio.error()};
    unbindAudio.t = microphone;
  }

  // ICE gathering may take long; an interruption during it closes the connection, which ends it.
  {
    std::lock_guard lock(offering.mu);
    if (offering.stopped) return {};
    offering.pc = *pc;
  }
  Expected<std::string> offer = trickle ? (*pc)->TrickleOffer() : (*pc)->Offer();
  {
    std::lock_guard lock(offering.mu);
    offering.pc = nullptr;
  }
  if (interrupted()) return {};
  if (!offer) return {offer.error()};

  Client::Request post;
  post.method = "POST";
  post.url = o.endpoint;
  post.body = *offer;
  post.contentType = "application/sdp";
  post.token = o.token;
  post.deadline = o.deadline;
  Expected<Client::Reply> r = client.Do(post, 0);
  if (!r && r.error() == whiptool::ErrInterrupted) return {};
  if (!r) return {Errorf("the WHIP endpoint {}: {}", o.endpoint.shown, r.error())};
  if (r->status != 201) {
    // A redirect to another origin went there without the token: say so, that is likely why.
    std::string where;
    if (!whiptool::SameOrigin(r->url, o.endpoint)) {
      where = fmt::format(" (from {}, redirected to from the endpoint{})", r->url.shown,
                          o.token.empty() ? "" : "; the token goes to the endpoint's origin alone");
    }
    return {Errorf("the WHIP endpoint refused the offer: {}{}", describe(*r, o.token), where)};
  }
  if (servers.empty() && !webrtctool::ParseLinkHeaders(r->links).servers.empty()) {
    std::fprintf(stderr,
                 "the endpoint names ICE servers in its answer alone, after gathering began: give "
                 "them with --ice-server to use them\n");
  }
  Expected<whiptool::URL> session = whiptool::Resolve(r->url, r->location);
  if (!session) return {Errorf("the WHIP endpoint's session: {}", session.error())};
  if (Error err = (*pc)->SetAnswer(std::move(r->body))) {
    deleteSession(client, o, *session);
    return {Errorf("the endpoint's answer: {}", err)};
  }
  std::optional<Error> why;
  if (trickle) {
    Trickled t = trickleCandidates(o, client, stop, **pc, *offer, *session, r->etag);
    if (t.refused) {
      // The endpoint takes no trickle ICE: the session is made again from an offer that holds
      // every candidate.
      deleteSession(client, o, *session);
      return {Error(), true};
    }
    why = std::move(t.stopped);
  }
  if (!why) {
    std::printf("Publishing to %s... Press Ctrl+c to stop\n", o.endpoint.shown.c_str());
    std::fflush(stdout);
    why = stop->Receive();
  }
  deleteSession(client, o, *session);
  if (why && *why && *why != io::ErrEOF) return {*why};
  return {};
}

// Publishes, trickling ICE candidates, or with a whole offer to an endpoint that takes no trickle
// ICE.
Error run(const Options& o, Client& client, const std::shared_ptr<base::Queue<Error>>& stop,
          Offering& offering) {
  Expected<webrtctool::Media> media = webrtctool::OpenMedia(o.audio);
  if (!media) return media.error();
  struct Closer {
    webrtctool::Media& m;
    ~Closer() { m.Close(); }
  } closeMedia{*media};
  if (client.Interrupts() > 0) return {};
  if (!media->withoutAudio.empty()) {
    std::fprintf(stderr, "the microphone cannot be used, sending video only: %s\n",
                 media->withoutAudio.c_str());
  }
  // Why sending stopped: a signal, the camera's end or the session's.
  media->camera->OnEnded([stop](Error err) { (void)stop->TrySend(std::move(err)); });
  if (media->microphone) {
    media->microphone->OnEnded([](Error err) {
      std::fprintf(stderr, "the microphone ended: %s\n", err ? err.str().c_str() : "end of stream");
    });
  }
  Expected<std::vector<gst::IceServer>> servers = iceServers(client, o);
  if (client.Interrupts() > 0 || (!servers && servers.error() == whiptool::ErrInterrupted)) {
    return {};
  }
  if (!servers) return Errorf("the WHIP endpoint {}: {}", o.endpoint.shown, servers.error());
  Outcome out = publish(o, client, stop, offering, *media, *servers, true);
  if (!out.wholeOffer) return out.err;
  std::fprintf(stderr, "the endpoint takes no trickle ICE: offering again with every candidate\n");
  return publish(o, client, stop, offering, *media, *servers, false).err;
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
