#include "lumora/webrtc/gst/peer_connection.h"

#define GST_USE_UNSTABLE_API
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lumora/base/queue.h"
#include "lumora/internal/logging/logging.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/rtp/codecs/h264.h"
#include "lumora/rtp/codecs/opus.h"
#include "lumora/rtp/packetizer.h"
#include "lumora/rtp/sequencer.h"
#include "lumora/webrtc/gst/headroom_internal.h"
#include "lumora/webrtc/gst/ice_server_internal.h"
#include "lumora/webrtc/gst/sdp_internal.h"

namespace lumora::gst {
namespace {

const logging::Logger& log() {
  static const logging::LoggerPtr l = logging::NewLogger("lumora-gst");
  return *l;
}

LUMORA_SENTINEL(errClosed, "the peer connection is closed");

// What a new connection needs left under the process's limits. One takes about 20 descriptors
// (the sockets of its ICE candidates, the wakeup pipes of its main contexts, DTLS) and starts
// about 10 threads; the rest is room for the other work of the process (HTTP connections, the
// capture), so that it never reaches a limit through a connection.
constexpr int64_t kFdsNeeded = 64;
constexpr int64_t kThreadsNeeded = 32;

Error checkHeadroom() {
  const internal::Headroom h = internal::MeasureHeadroom();
  if (h.fds >= kFdsNeeded && h.threads >= kThreadsNeeded) return {};
  const auto text = [](int64_t n) {
    return n == internal::kUnlimited ? std::string("no limit") : std::to_string(n);
  };
  log().Infof(
      "refusing a connection: {} file descriptors left (it needs {}), {} threads (it needs {})",
      text(h.fds), kFdsNeeded, text(h.threads), kThreadsNeeded);
  return ErrResourcesExhausted;
}

// The ICE servers of `config`, checked, the STUN server of `stunServer` first.
Expected<std::vector<IceServer>> iceServersOf(const Config& config) {
  std::vector<IceServer> out;
  if (!config.stunServer.empty()) {
    Expected<IceServer> s = ParseIceServer(config.stunServer);
    if (!s) return Unexpected(s.error());
    if (s->IsTurn()) {
      return Unexpected(Errorf("the STUN server \"{}\" is a TURN server", s->URL()));
    }
    out.push_back(std::move(*s));
  }
  bool turn = false;
  for (const IceServer& s : config.iceServers) {
    if (Error err = CheckIceServer(s)) return Unexpected(err);
    turn = turn || s.IsTurn();
    out.push_back(s);
  }
  if (config.relayOnly && !turn) {
    return Unexpected(NewError("a relay-only connection needs a TURN server"));
  }
  return out;
}

// Gives webrtcbin the servers: its one STUN server, every TURN server.
void setIceServers(GstElement* webrtc, const std::vector<IceServer>& servers, bool relayOnly) {
  bool stun = false;
  for (const IceServer& s : servers) {
    if (!s.IsTurn()) {
      if (stun) {
        log().Infof("ICE uses one STUN server: {} is left out", s.URL());
        continue;
      }
      stun = true;
      g_object_set(webrtc, "stun-server", internal::WebrtcbinURL(s).c_str(), nullptr);
      continue;
    }
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", internal::WebrtcbinURL(s).c_str(), &ok);
    if (!ok) log().Infof("webrtcbin does not take the TURN server {}", s.URL());
  }
  if (relayOnly) {
    g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }
}

// GStreamer is initialised once per process; the elements a connection needs must be there.
Error initGStreamer() {
  static const Error err = [] {
    GError* gerr = nullptr;
    if (!gst_init_check(nullptr, nullptr, &gerr)) {
      Error e = Errorf("cannot start GStreamer: {}", gerr != nullptr ? gerr->message : "?");
      g_clear_error(&gerr);
      return e;
    }
    for (const char* name : {"webrtcbin", "appsrc", "nicesrc", "dtlssrtpenc", "srtpenc"}) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (f == nullptr) return Errorf("GStreamer has no element \"{}\"", name);
      gst_object_unref(f);
    }
    return Error();
  }();
  return err;
}

// A promise given to webrtcbin; the reply's structure belongs to it.
struct PromiseReply {
  GstPromise* promise = nullptr;
  const GstStructure* reply = nullptr;
  ~PromiseReply() {
    if (promise != nullptr) gst_promise_unref(promise);
  }
};

// The addresses ICE gathers on: every address of every interface that is up, IPv6 link-local
// ones left out, and loopback ones only when no other interface has an address (libnice leaves
// loopback out on its own, so a host whose only interface is loopback would have no candidate;
// elsewhere a loopback candidate only tells the peer about ourselves, and Chromium refuses one).
void addLocalAddresses(GstElement* webrtc) {
  GstObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) == 0) {
    std::vector<std::string> others, loopback;
    for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
      char text[INET6_ADDRSTRLEN] = {};
      bool isLoopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      if (a->ifa_addr->sa_family == AF_INET) {
        const in_addr& v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
        isLoopback = isLoopback || (ntohl(v4.s_addr) >> 24) == 127;
        inet_ntop(AF_INET, &v4, text, sizeof text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&v6)) continue;
        isLoopback = isLoopback || IN6_IS_ADDR_LOOPBACK(&v6);
        inet_ntop(AF_INET6, &v6, text, sizeof text);
      } else {
        continue;
      }
      (isLoopback ? loopback : others).emplace_back(text);
    }
    freeifaddrs(all);
    for (const std::string& text : others.empty() ? loopback : others) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", text.c_str(), &ok);
      if (!ok) log().Debugf("ICE does not take the address {}", text);
    }
  }
  gst_object_unref(ice);
}

// How often a description that waits for gathering looks at the ICE transports themselves.
constexpr std::chrono::milliseconds kGatherCheck{200};

// Whether every ICE transport of the connection's transceivers has finished gathering. webrtcbin
// (1.22) can miss its own change to "complete" when the last candidate, a relay one that comes
// late, is queued while it collates the transports' states; the transports still tell. A
// candidate queued then is added to the description within moments, so callers look twice,
// `kGatherCheck` apart.
bool transportsGathered(GstElement* webrtc) {
  GArray* all = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &all);
  bool any = false;
  bool done = true;
  for (guint i = 0; all != nullptr && i < all->len; ++i) {
    auto* t = g_array_index(all, GstWebRTCRTPTransceiver*, i);
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(t, "sender", &sender, nullptr);
    if (sender == nullptr) continue;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sender, "transport", &dtls, nullptr);
    if (dtls != nullptr) {
      GstWebRTCICETransport* ice = nullptr;
      g_object_get(dtls, "transport", &ice, nullptr);
      if (ice != nullptr) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "gathering-state") != nullptr) {
          GstWebRTCICEGatheringState state{};
          g_object_get(ice, "gathering-state", &state, nullptr);
          any = true;
          done = done && state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
        } else {
          done = false;
        }
        gst_object_unref(ice);
      }
      gst_object_unref(dtls);
    }
    gst_object_unref(sender);
  }
  if (all != nullptr) g_array_unref(all);
  return any && done;
}

State stateOf(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return State::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return State::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return State::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return State::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return State::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return State::Closed;
  }
  return State::Failed;
}

// The sending side of a track of the connection: our packetizer in front of an appsrc.
class track final : public webrtc::Track {
 public:
  track(GstElement* appsrc, webrtc::RTPCodecType kind, uint8_t pt, uint32_t ssrc)
      : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))),
        packetizer_(
            kind == webrtc::RTPCodecTypeAudio
                ? rtp::NewPacketizer(kMTU, pt, ssrc, std::make_shared<rtp::codecs::OpusPayloader>(),
                                     rtp::NewRandomSequencer(), 48000)
                : rtp::NewPacketizer(kMTU, pt, ssrc, std::make_shared<rtp::codecs::H264Payloader>(),
                                     rtp::NewRandomSequencer(), 90000)) {}
  ~track() override { gst_object_unref(appsrc_); }
  track(const track&) = delete;
  track& operator=(const track&) = delete;

  Error WriteSample(webrtc::Sample sample) override {
    if (closed_->load()) return errClosed;
    std::vector<rtp::Packet> packets = packetizer_->Packetize(sample.Data, sample.Samples);
    for (const rtp::Packet& p : packets) {
      Expected<std::vector<uint8_t>> bytes = p.Marshal();
      if (!bytes) return bytes.error();
      auto* owned = new std::vector<uint8_t>(std::move(*bytes));
      GstBuffer* buf = gst_buffer_new_wrapped_full(
          GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
          [](gpointer v) { delete static_cast<std::vector<uint8_t>*>(v); });
      // Takes the buffer; fails only once the element stops.
      GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf);
      if (ret != GST_FLOW_OK) {
        return closed_->load()
                   ? errClosed
                   : Errorf("webrtcbin takes no more packets: {}", gst_flow_get_name(ret));
      }
    }
    return {};
  }

  bool TakeKeyFrameRequest() override { return keyFrame_->exchange(false); }

  // Shared with the pad probe that sees webrtcbin's key-unit requests and with the connection.
  const std::shared_ptr<std::atomic<bool>>& keyFrameFlag() const { return keyFrame_; }
  const std::shared_ptr<std::atomic<bool>>& closedFlag() const { return closed_; }

 private:
  GstElement* appsrc_;
  const rtp::PacketizerPtr packetizer_;  // one writer at a time, as `webrtc::Track` says
  std::shared_ptr<std::atomic<bool>> keyFrame_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::string_view ToString(State s) {
  switch (s) {
    case State::New:
      return "new";
    case State::Connecting:
      return "connecting";
    case State::Connected:
      return "connected";
    case State::Disconnected:
      return "disconnected";
    case State::Failed:
      return "failed";
    case State::Closed:
      return "closed";
  }
  return "unknown";
}

struct PeerConnection::Impl {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  bool answerer = false;
  std::string offer;  // of the peer, for an answerer
  OfferedCodec h264;
  Expected<OfferedCodec> opus = Unexpected(NewError("no audio"));
  std::chrono::milliseconds gatherTimeout{};

  // What GStreamer's threads touch, kept alive by each of their handlers: a signal that is being
  // emitted while the connection goes away still finds it.
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    bool gathered = false;
    State state = State::New;
    bool closed = false;
    // The promises that `Answer`, `Offer` and `SetAnswer` wait on; closing interrupts them, as
    // webrtcbin, once stopped, may never reply.
    std::vector<GstPromise*> waiting;
    std::shared_ptr<base::Queue<State>> events = std::make_shared<base::Queue<State>>(256);
    // When RTCP last came from the peer, in steady-clock nanoseconds.
    std::shared_ptr<std::atomic<int64_t>> lastRtcp = std::make_shared<std::atomic<int64_t>>(0);
    // When `Answer` or `Offer` returned, in steady-clock nanoseconds; 0 before.
    std::shared_ptr<std::atomic<int64_t>> describedAt = std::make_shared<std::atomic<int64_t>>(0);

    void report(State s) {
      {
        std::lock_guard lock(mu);
        if (state == s || (closed && s != State::Closed)) return;
        state = s;
      }
      (void)events->TrySend(s);
    }
  };
  using SharedPtr = std::shared_ptr<Shared>;
  const SharedPtr sh = std::make_shared<Shared>();
  std::mutex& mu = sh->mu;
  std::condition_variable& changed = sh->changed;
  bool& gathered = sh->gathered;
  State& state = sh->state;
  bool& closed = sh->closed;
  bool described = false;  // `Answer` or `Offer` ran
  std::vector<IceServer> iceServers;
  bool relayOnly = false;
  // The tracks and their transceivers, video and audio, as they are made. `making` holds the
  // kind for the one `NewTrack` that is making it, so that a second one at the same time fails
  // before it asks webrtcbin for anything.
  struct sending {
    std::shared_ptr<track> out;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    bool making = false;
  };
  sending video;
  sending audio;
  sending& of(webrtc::RTPCodecType kind) {
    return kind == webrtc::RTPCodecTypeAudio ? audio : video;
  }

  // The state thread and what it reports.
  std::shared_ptr<base::Queue<State>>& events = sh->events;
  std::thread reporter;
  std::thread::id reporterId;  // set once, before the connection is handed out
  // `Close`: the first call stops the connection and ends the state thread; the others wait for it
  // (on the state thread they return at once, as the first one may be waiting for that thread).
  std::mutex closeMu;
  std::condition_variable closeDone;
  bool closing = false;
  bool closeFinished = false;
  std::shared_ptr<std::atomic<int64_t>>& lastRtcp = sh->lastRtcp;
  GstElement* rtpbin = nullptr;

  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  static Shared& shared(gpointer box) { return **static_cast<SharedPtr*>(box); }
  gpointer box() const { return new SharedPtr(sh); }
  static void unbox(gpointer box) { delete static_cast<SharedPtr*>(box); }
  static void unboxClosure(gpointer box, GClosure*) { unbox(box); }

  static void onSsrcActive(GstElement*, guint, guint, gpointer box) {
    // Under the lock, so that closing, which takes it after the handlers are gone, is ordered
    // after the last of these.
    Shared& sh = shared(box);
    std::lock_guard lock(sh.mu);
    sh.lastRtcp->store(now());
  }

  ~Impl() {
    if (rtpbin != nullptr) gst_object_unref(rtpbin);
    for (const sending* t : {&video, &audio}) {
      if (t->transceiver != nullptr) gst_object_unref(t->transceiver);
    }
    if (pipeline != nullptr) gst_object_unref(pipeline);
  }

  void report(State s) { sh->report(s); }

  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer box) {
    GstWebRTCPeerConnectionState s{};
    g_object_get(webrtc, "connection-state", &s, nullptr);
    shared(box).report(stateOf(s));
  }

  static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer box) {
    GstWebRTCICEGatheringState s{};
    g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
    if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    Shared& sh = shared(box);
    std::lock_guard lock(sh.mu);
    sh.gathered = true;
    sh.changed.notify_all();
  }

  // A sync handler that drops a message owns it: every message holds a reference to the element
  // that posted it, so one left unreffed keeps the whole pipeline (webrtcbin, its ICE agent, its
  // threads and sockets) alive after the connection is closed.
  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer box) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError* gerr = nullptr;
      gst_message_parse_error(msg, &gerr, nullptr);
      log().Errorf("webrtcbin: {}", gerr != nullptr ? gerr->message : "error");
      g_clear_error(&gerr);
      shared(box).report(State::Failed);
    }
    gst_message_unref(msg);
    return GST_BUS_DROP;
  }

  // Builds and starts the pipeline, then the state thread; on failure what was started is stopped
  // again.
  Error launch(Config config) {
    if (Error err = start()) {
      stop();
      return err;
    }
    try {
      startReporter(sh, std::move(config.onState), config.silenceTimeout, config.connectTimeout);
    } catch (const std::system_error& e) {
      log().Infof("cannot start the state thread: {}", e.what());
      stop();
      return ErrResourcesExhausted;
    }
    return {};
  }

  Error start() {
    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline == nullptr || webrtc == nullptr) {
      if (webrtc != nullptr) gst_object_unref(webrtc);
      return NewError("cannot make webrtcbin");
    }
    gst_object_ref_sink(pipeline);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    setIceServers(webrtc, iceServers, relayOnly);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    addLocalAddresses(webrtc);
    g_signal_connect_data(webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), box(),
                          unboxClosure, GConnectFlags{});
    g_signal_connect_data(webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState),
                          box(), unboxClosure, GConnectFlags{});
    rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (rtpbin != nullptr) {
      g_signal_connect_data(rtpbin, "on-ssrc-active", G_CALLBACK(onSsrcActive), box(), unboxClosure,
                            GConnectFlags{});
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, onBusMessage, box(), unbox);
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return NewError("webrtcbin does not start");
    }
    return {};
  }

  // The state thread also watches a connected peer for silence, and a described one for a
  // connection that never comes.
  void startReporter(std::weak_ptr<Shared> self, StateHandler handler,
                     std::chrono::milliseconds silence, std::chrono::milliseconds connect) {
    reporter = std::thread([events = events, handler = std::move(handler), self = std::move(self),
                            last = lastRtcp, described = sh->describedAt, silence, connect] {
      const auto nanos = [](std::chrono::milliseconds d) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
      };
      const int64_t silenceLimit = nanos(silence);
      const int64_t connectLimit = nanos(connect);
      bool watching = false;
      bool waitingToConnect = true;
      for (;;) {
        std::optional<State> s = events->ReceiveFor(std::chrono::milliseconds(500));
        if (s) {
          if (*s == State::Connected) {
            last->store(now());
            watching = true;
            waitingToConnect = false;
          } else {
            watching = false;
          }
          if (*s == State::Failed || *s == State::Closed) waitingToConnect = false;
          if (handler) handler(*s);
          continue;
        }
        if (events->closed()) return;
        const int64_t t = now();
        if (watching && t - last->load() > silenceLimit) {
          watching = false;
          log().Infof("no RTCP from the peer for {} ms: it is gone", silence.count());
          if (SharedPtr sh = self.lock()) sh->report(State::Failed);
        }
        const int64_t at = described->load();
        if (waitingToConnect && at != 0 && t - at > connectLimit) {
          waitingToConnect = false;
          log().Infof("not connected {} ms after the session was described: the peer is gone",
                      connect.count());
          if (SharedPtr sh = self.lock()) sh->report(State::Failed);
        }
      }
    });
    reporterId = reporter.get_id();
  }

  // Stops GStreamer's part; the caller then ends the reporter.
  void stop() {
    std::shared_ptr<track> tracks[2];
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      tracks[0] = video.out;
      tracks[1] = audio.out;
      changed.notify_all();
      for (GstPromise* p : sh->waiting) gst_promise_interrupt(p);
      sh->waiting.clear();
    }
    for (const std::shared_ptr<track>& t : tracks) {
      if (t) t->closedFlag()->store(true);
    }
    if (pipeline != nullptr) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(onConnectionState), nullptr);
      g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(onGatheringState), nullptr);
      if (rtpbin != nullptr) {
        g_signal_handlers_disconnect_matched(rtpbin, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(onSsrcActive), nullptr);
      }
      // Whatever is posted from here on is dropped instead of queued on a bus nobody reads.
      GstBus* bus = gst_element_get_bus(pipeline);
      gst_bus_set_flushing(bus, TRUE);
      gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
      gst_object_unref(bus);
    }
    {
      std::lock_guard lock(mu);
      state = State::Closed;
    }
    (void)events->TrySend(State::Closed);
    events->Close();
  }

  // Waits for ICE gathering, then reads the local description.
  Expected<std::string> localDescription() {
    const auto deadline = std::chrono::steady_clock::now() + gatherTimeout;
    int settled = 0;  // checks in a row that found every ICE transport done
    for (;;) {
      {
        std::unique_lock lock(mu);
        changed.wait_until(lock,
                           std::min(deadline, std::chrono::steady_clock::now() + kGatherCheck),
                           [&] { return gathered || closed; });
        if (closed) return Unexpected(errClosed);
        if (gathered) break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return Unexpected(NewError("ICE gathering did not complete in time"));
      }
      settled = transportsGathered(webrtc) ? settled + 1 : 0;
      if (settled >= 2) {
        log().Debugf("ICE gathering is over on every transport, though webrtcbin did not say so");
        break;
      }
    }
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc, "local-description", &desc, nullptr);
    if (desc == nullptr) return Unexpected(NewError("webrtcbin has no local description"));
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out(text);
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
  }

  Error setDescription(const char* signal, GstWebRTCSDPType type, std::string_view text) {
    internal::SdpMessage sdp;
    if (Error err = internal::parseSdp(text, sdp)) return err;
    if (type == GST_WEBRTC_SDP_TYPE_OFFER) internal::shareBundleCredentials(sdp.msg);
    internal::dropUnknownNames(sdp.msg);
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp.release());
    PromiseReply r;
    Error err = ask(signal, desc, r);
    gst_webrtc_session_description_free(desc);
    return err;
  }

  // Emits `signal` of webrtcbin with `arg` and a promise, and waits for its reply; the reply's
  // error, if any, becomes ours. Closing the connection ends the wait with `errClosed`.
  Error ask(const char* signal, gpointer arg, PromiseReply& r) {
    r.promise = gst_promise_new();
    {
      std::lock_guard lock(mu);
      if (closed) return errClosed;
      sh->waiting.push_back(r.promise);
    }
    g_signal_emit_by_name(webrtc, signal, arg, r.promise);
    const GstPromiseResult res = gst_promise_wait(r.promise);
    {
      std::lock_guard lock(mu);
      std::erase(sh->waiting, r.promise);
      if (closed) return errClosed;
    }
    if (res != GST_PROMISE_RESULT_REPLIED) return Errorf("{}: no reply from webrtcbin", signal);
    r.reply = gst_promise_get_reply(r.promise);
    if (r.reply != nullptr && gst_structure_has_field(r.reply, "error")) {
      GError* gerr = nullptr;
      gst_structure_get(r.reply, "error", G_TYPE_ERROR, &gerr, nullptr);
      Error e = Errorf("{}: {}", signal, gerr != nullptr ? gerr->message : "failed");
      g_clear_error(&gerr);
      return e;
    }
    return {};
  }

  Expected<std::string> describe(bool offering) {
    {
      std::lock_guard lock(mu);
      if (closed) return Unexpected(errClosed);
      if (described) return Unexpected(NewError("the session is already described"));
      if (!video.out && !audio.out) {
        return Unexpected(NewError("the connection has no track to send"));
      }
      described = true;
    }
    if (!offering) {
      if (Error err = setDescription("set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, offer)) {
        return Unexpected(err);
      }
      // Other media of the offer (a kind without a track, data) are declined; each track sends on
      // its own section.
      GArray* all = nullptr;
      g_signal_emit_by_name(webrtc, "get-transceivers", &all);
      for (guint i = 0; all != nullptr && i < all->len; ++i) {
        auto* t = g_array_index(all, GstWebRTCRTPTransceiver*, i);
        if (t != video.transceiver && t != audio.transceiver) {
          g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
        }
      }
      if (all != nullptr) g_array_unref(all);
    }
    PromiseReply r;
    const char* create = offering ? "create-offer" : "create-answer";
    if (Error err = ask(create, nullptr, r)) return Unexpected(err);
    GstWebRTCSessionDescription* desc = nullptr;
    if (r.reply == nullptr ||
        !gst_structure_get(r.reply, offering ? "offer" : "answer",
                           GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) ||
        desc == nullptr) {
      return Unexpected(Errorf("{}: webrtcbin gave no description", create));
    }
    internal::uniqueFormatParameters(desc->sdp);
    PromiseReply set;
    Error err = ask("set-local-description", desc, set);
    gst_webrtc_session_description_free(desc);
    if (err) return Unexpected(err);
    Expected<std::string> local = localDescription();
    if (local) sh->describedAt->store(now());
    return local;
  }
};

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() { Close(); }

Expected<PeerConnectionPtr> PeerConnection::NewAnswerer(std::string offer, Config config) {
  Expected<internal::AnswerPlan> plan = internal::PlanAnswer(offer);
  if (!plan) return Unexpected(plan.error());
  Expected<std::vector<IceServer>> servers = iceServersOf(config);
  if (!servers) return Unexpected(servers.error());
  if (Error err = checkHeadroom()) return Unexpected(err);
  if (Error err = initGStreamer()) return Unexpected(err);
  auto impl = std::make_shared<Impl>();
  impl->answerer = true;
  impl->opus = plan->opus;
  if (!impl->opus) log().Debugf("the offer gets no audio: {}", impl->opus.error().str());
  impl->offer = std::move(offer);
  impl->h264 = plan->h264;
  impl->gatherTimeout = config.gatherTimeout;
  impl->iceServers = std::move(*servers);
  impl->relayOnly = config.relayOnly;
  if (Error err = impl->launch(std::move(config))) return Unexpected(err);
  return PeerConnectionPtr(new PeerConnection(std::move(impl)));
}

Expected<PeerConnectionPtr> PeerConnection::NewOfferer(Config config) {
  Expected<std::vector<IceServer>> servers = iceServersOf(config);
  if (!servers) return Unexpected(servers.error());
  if (Error err = checkHeadroom()) return Unexpected(err);
  if (Error err = initGStreamer()) return Unexpected(err);
  auto impl = std::make_shared<Impl>();
  impl->h264 =
      OfferedCodec{codec::DefaultPayloadTypeH264, codec::kH264FmtpLineConstrainedBaseline, 0};
  impl->opus = OfferedCodec{codec::DefaultPayloadTypeOpus, codec::kOpusFmtpLine, 1};
  impl->gatherTimeout = config.gatherTimeout;
  impl->iceServers = std::move(*servers);
  impl->relayOnly = config.relayOnly;
  if (Error err = impl->launch(std::move(config))) return Unexpected(err);
  return PeerConnectionPtr(new PeerConnection(std::move(impl)));
}

std::vector<webrtc::RTPCodecPtr> PeerConnection::GetRegisteredRTPCodecs(webrtc::RTPCodecType kind) {
  if (kind == webrtc::RTPCodecTypeAudio) {
    if (!impl_->opus) return {};
    auto rec = std::make_shared<webrtc::RTPCodec>(*codec::NewRTPOpusCodec(48000, 2));
    rec->PayloadType = impl_->opus->payloadType;
    rec->SDPFmtpLine = impl_->opus->fmtp;
    return {rec};
  }
  if (kind != webrtc::RTPCodecTypeVideo) return {};
  codec::RTPCodecPtr h264 = codec::NewRTPH264Codec(90000);
  auto rec = std::make_shared<webrtc::RTPCodec>(*h264);
  rec->PayloadType = impl_->h264.payloadType;
  rec->SDPFmtpLine = impl_->h264.fmtp;
  return {rec};
}

Expected<webrtc::TrackPtr> PeerConnection::NewTrack(uint8_t payloadType, uint32_t ssrc,
                                                    std::string id, std::string label) {
  Impl& c = *impl_;
  const webrtc::RTPCodecType kind = webrtc::TrackKind(label);
  const bool isAudio = kind == webrtc::RTPCodecTypeAudio;
  std::unique_lock lock(c.mu);
  if (c.closed) return Unexpected(errClosed);
  if (c.of(kind).out || c.of(kind).making) {
    return Unexpected(Errorf("the connection already has its {} track", webrtc::ToString(kind)));
  }
  if (c.described)
    return Unexpected(NewError("a track must be made before the session is described"));
  if (isAudio && !c.opus) return Unexpected(c.opus.error());
  const OfferedCodec& offered = isAudio ? *c.opus : c.h264;
  const uint8_t pt = c.answerer ? offered.payloadType : payloadType;
  if (pt != payloadType) {
    log().Debugf("track {} ({}) sends with the offer's payload type {}, not {}", id, label, pt,
                 payloadType);
  }
  // No GStreamer call under the connection's lock: the track is not visible until it is set, and
  // the kind is held for this call until then.
  c.of(kind).making = true;
  lock.unlock();

  GstCaps* caps = internal::trackCaps(kind, pt, offered.fmtp, ssrc);
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  if (src == nullptr) {
    gst_caps_unref(caps);
    lock.lock();
    c.of(kind).making = false;
    return Unexpected(NewError("cannot make appsrc"));
  }
  g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
               "block", FALSE, "max-bytes", guint64{4} << 20, "leaky-type", 2, nullptr);
  gst_bin_add(GST_BIN(c.pipeline), src);
  GstPad* srcPad = gst_element_get_static_pad(src, "src");
  GstPadTemplate* templ =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(c.webrtc), "sink_%u");
  GstPad* sink = gst_element_request_pad(c.webrtc, templ, nullptr, caps);
  Error err;
  GstWebRTCRTPTransceiver* trans = nullptr;
  if (sink == nullptr) {
    err = NewError("webrtcbin gives no sink pad");
  } else if (gst_pad_link(srcPad, sink) != GST_PAD_LINK_OK) {
    err = NewError("cannot link the track to webrtcbin");
  } else {
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (trans == nullptr) err = NewError("webrtcbin made no transceiver for the track");
  }
  if (!err) {
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", caps, nullptr);
    gst_element_sync_state_with_parent(src);
  }
  gst_caps_unref(caps);
  if (err && sink != nullptr) gst_element_release_request_pad(c.webrtc, sink);
  if (sink != nullptr) gst_object_unref(sink);
  if (err) {
    gst_object_unref(srcPad);
    if (trans != nullptr) gst_object_unref(trans);
    gst_element_set_state(src, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(c.pipeline), src);
    lock.lock();
    c.of(kind).making = false;
    return Unexpected(err);
  }

  auto t = std::make_shared<track>(src, kind, pt, ssrc);
  // webrtcbin turns a receiver's PLI or FIR into an upstream force-key-unit event.
  if (!isAudio) {
    gst_pad_add_probe(
        srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer flag) -> GstPadProbeReturn {
          GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
          if (ev != nullptr && gst_video_event_is_force_key_unit(ev)) {
            (*static_cast<std::shared_ptr<std::atomic<bool>>*>(flag))->store(true);
          }
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<std::atomic<bool>>(t->keyFrameFlag()),
        [](gpointer flag) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(flag); });
  }
  gst_object_unref(srcPad);

  lock.lock();
  c.of(kind).making = false;
  if (c.closed) {
    // The pipeline has stopped; what was added to it goes with it.
    t->closedFlag()->store(true);
    gst_object_unref(trans);
    return Unexpected(errClosed);
  }
  c.of(kind).out = t;
  c.of(kind).transceiver = trans;
  // The viewer asked for a picture by joining.
  if (!isAudio) t->keyFrameFlag()->store(true);
  return webrtc::TrackPtr(t);
}

Expected<std::string> PeerConnection::Answer() {
  if (!impl_->answerer) return Unexpected(NewError("an offering connection does not answer"));
  return impl_->describe(false);
}

Expected<std::string> PeerConnection::Offer() {
  if (impl_->answerer) return Unexpected(NewError("an answering connection does not offer"));
  return impl_->describe(true);
}

Error PeerConnection::SetAnswer(std::string answer) {
  if (impl_->answerer) return NewError("an answering connection takes no answer");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return errClosed;
    if (!impl_->described) return NewError("no offer was made");
  }
  return impl_->setDescription("set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, answer);
}

State PeerConnection::CurrentState() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

void PeerConnection::Close() {
  Impl& c = *impl_;
  {
    std::unique_lock lock(c.closeMu);
    if (c.closing) {
      if (c.reporterId == std::this_thread::get_id()) return;
      c.closeDone.wait(lock, [&] { return c.closeFinished; });
      return;
    }
    c.closing = true;
  }
  c.stop();
  if (c.reporter.joinable()) {
    if (c.reporter.get_id() == std::this_thread::get_id()) {
      c.reporter.detach();
    } else {
      c.reporter.join();
    }
  }
  {
    std::lock_guard lock(c.closeMu);
    c.closeFinished = true;
  }
  c.closeDone.notify_all();
}

}  // namespace lumora::gst
