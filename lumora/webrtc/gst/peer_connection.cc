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
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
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
#include "lumora/webrtc/fanout.h"
#include "lumora/webrtc/gst/headroom_internal.h"
#include "lumora/webrtc/gst/ice_server_internal.h"
#include "lumora/webrtc/gst/sdp_internal.h"
#include "lumora/webrtc/sdpfrag.h"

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

// A consent timeout a connection can keep.
Error checkConsentTimeout(std::chrono::milliseconds t) {
  if (t.count() > 0) return {};
  return Errorf("the consent timeout must be positive, not {} ms", t.count());
}

// GStreamer is initialised once per process; the elements a connection needs must be there.
Error initGStreamer() {
  // The static keeps the outcome, a failure included: after a failed start every later call
  // returns the same error without another try.
  static const Error err = [] {
    GError* gerr = nullptr;
    if (!gst_init_check(nullptr, nullptr, &gerr)) {
      Error e = Errorf("cannot start GStreamer: {}", gerr != nullptr ? gerr->message : "?");
      g_clear_error(&gerr);
      return e;
    }
    // webrtcbin relies on the nice, DTLS and SRTP plugins for its transport. Looking for their
    // elements here gives an error that names the missing one before any connection is built.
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

// No UPnP: libnice otherwise looks for an Internet gateway on every connection, multicasting SSDP
// searches (UDP 1900) that nothing asked for, and asks it to forward ports; STUN and TURN servers
// are what finds a public address here.
void withoutUpnp(GstElement* webrtc) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent != nullptr) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
        g_object_set(agent, "upnp", FALSE, nullptr);
      }
      g_object_unref(agent);
    }
  }
  gst_object_unref(ice);
}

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

// webrtcbin's libnice agent, made to ask the peer for consent on the selected pair with checks that
// it must answer (libnice's keepalive-conncheck), and what arrives on that pair's socket. The
// kernel stamps each datagram that libnice reads from a UDP socket, STUN answers and requests
// included, which no element downstream of libnice ever sees: a stamp that moved is a peer heard
// from, whether it sends media, RTCP, or only answers checks. (libnice's own consent-freshness
// mode cannot serve: it is fixed when webrtcbin makes the agent, and once it fails a pair, ten
// seconds into an outage, it never sends on it again, even when the peer is back.)
class ConsentWatch {
 public:
  explicit ConsentWatch(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent != nullptr && NICE_IS_AGENT(agent)) {
        agent_ = NICE_AGENT(agent);
        measures_ = true;
        g_object_set(agent_, "keepalive-conncheck", TRUE, nullptr);
      } else if (agent != nullptr) {
        g_object_unref(agent);
      }
    }
    gst_object_unref(ice);
    if (agent_ == nullptr) log().Infof("the ICE agent is not libnice: only ICE's state counts");
  }
  ~ConsentWatch() { Release(); }
  ConsentWatch(const ConsentWatch&) = delete;
  ConsentWatch& operator=(const ConsentWatch&) = delete;

  // Lets go of the agent before the connection stops, so that no socket is asked about while
  // libnice closes it.
  void Release() {
    NiceAgent* agent = nullptr;
    {
      std::lock_guard lock(mu_);
      std::swap(agent, agent_);
    }
    if (agent != nullptr) g_object_unref(agent);
  }

  // Whether `Heard` tells anything: false when webrtcbin's agent is not libnice.
  bool Measures() const { return measures_; }

  // Whether anything arrived on the selected pair since the last call; never after `Release`. A
  // pair over TCP (ICE-TCP, or TURN over TCP or TLS), whose socket the kernel stamps no datagram
  // of, counts as heard: a TCP connection that breaks fails ICE itself.
  bool Heard() {
    std::lock_guard lock(mu_);
    if (agent_ == nullptr) return false;
    bool heard = false;
    // One ICE stream per transport: with every section bundled there is one, the first.
    for (guint stream = 1; stream <= stamps_.size(); ++stream) {
      GSocket* sock = nice_agent_get_selected_socket(agent_, stream, NICE_COMPONENT_TYPE_RTP);
      if (sock == nullptr) continue;
      if (!g_socket_is_closed(sock)) heard = stampMoved(sock, stamps_[stream - 1]) || heard;
      g_object_unref(sock);
    }
    return heard;
  }

 private:
  // Whether the stamp of the last datagram read from `sock` differs from `last`, which it
  // updates.
  static bool stampMoved(GSocket* sock, int64_t& last) {
    if (g_socket_get_protocol(sock) != G_SOCKET_PROTOCOL_UDP) return true;
    timeval tv{};
    if (ioctl(g_socket_get_fd(sock), SIOCGSTAMP, &tv) != 0) {
      return errno != ENOENT;  // ENOENT: nothing has come since stamping began
    }
    const int64_t stamp = int64_t{tv.tv_sec} * 1'000'000 + tv.tv_usec;
    if (stamp == last) return false;
    last = stamp;
    return true;
  }

  std::mutex mu_;
  NiceAgent* agent_ = nullptr;
  bool measures_ = false;
  std::array<int64_t, 4> stamps_{};
};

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
  // Reached only for a value outside the enumerators above, which then counts as a failure.
  return State::Failed;
}

// The last packets a track sent, by sequence number, for NACKs answered with the packets
// themselves. It holds references to the buffers handed to webrtcbin, so nothing is copied; those
// buffers are read-only, so whatever webrtcbin adds to a packet it adds to a copy of its own.
class sentPackets {
 public:
  // `capacity` divides 65536, so that a slot is the same for a sequence number across a wrap.
  explicit sentPackets(size_t capacity) : slots_(capacity) {}
  ~sentPackets() {
    for (slot& s : slots_) {
      if (s.buf != nullptr) gst_buffer_unref(s.buf);
    }
  }
  sentPackets(const sentPackets&) = delete;
  sentPackets& operator=(const sentPackets&) = delete;

  // Keeps a reference to `buf`, sent as `seq`, in place of the packet sent `capacity` before.
  void keep(uint16_t seq, GstBuffer* buf) {
    gst_buffer_ref(buf);
    GstBuffer* old = nullptr;
    {
      std::lock_guard lock(mu_);
      slot& s = slots_[seq % slots_.size()];
      old = std::exchange(s.buf, buf);
      s.seq = seq;
    }
    if (old != nullptr) gst_buffer_unref(old);
  }
  // A new reference to the packet sent as `seq`; null when it is no longer kept.
  GstBuffer* find(uint16_t seq) {
    std::lock_guard lock(mu_);
    const slot& s = slots_[seq % slots_.size()];
    return s.buf != nullptr && s.seq == seq ? gst_buffer_ref(s.buf) : nullptr;
  }

 private:
  struct slot {
    GstBuffer* buf = nullptr;
    uint16_t seq = 0;
  };
  std::mutex mu_;
  std::vector<slot> slots_;
};

// Packets kept for a NACK: about 5 s of video at 1 Mbit/s, 10 s of audio. A receiver asks again
// within a round trip or two, so what it misses for longer is repaired by a key frame instead.
constexpr size_t kKeptVideoPackets = 512;
constexpr size_t kKeptAudioPackets = 512;

// The sending side of a track of the connection: our packetizer in front of an appsrc.
class track final : public webrtc::Track {
 public:
  // `keep`: the packets are kept for NACKs answered with the packets themselves. `bytes` counts
  // what every track of the connection sends, `audioBytes` (null for video) what its audio sends.
  track(GstElement* appsrc, webrtc::RTPCodecType kind, uint8_t pt, uint32_t ssrc, bool keep,
        std::shared_ptr<std::atomic<uint64_t>> bytes,
        std::shared_ptr<std::atomic<uint64_t>> audioBytes)
      : ssrc_(ssrc),
        pt_(pt),
        video_(kind == webrtc::RTPCodecTypeVideo),
        appsrc_(GST_ELEMENT(gst_object_ref(appsrc))),
        sent_(keep ? std::make_unique<sentPackets>(
                         kind == webrtc::RTPCodecTypeAudio ? kKeptAudioPackets : kKeptVideoPackets)
                   : nullptr),
        bytes_(std::move(bytes)),
        audioBytes_(std::move(audioBytes)),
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
    if (video_ && !packets.empty() && webrtc::IsH264KeyFrame(sample.Data)) {
      keyStart_.store(int32_t{packets.front().SequenceNumber}, std::memory_order_relaxed);
    }
    for (const rtp::Packet& p : packets) {
      Expected<std::vector<uint8_t>> bytes = p.Marshal();
      if (!bytes) return bytes.error();
      bytes_->fetch_add(bytes->size(), std::memory_order_relaxed);
      if (audioBytes_) audioBytes_->fetch_add(bytes->size(), std::memory_order_relaxed);
      auto* owned = new std::vector<uint8_t>(std::move(*bytes));
      GstBuffer* buf = gst_buffer_new_wrapped_full(
          GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
          [](gpointer v) { delete static_cast<std::vector<uint8_t>*>(v); });
      if (sent_) sent_->keep(p.SequenceNumber, buf);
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
  std::optional<int64_t> TakeBitRateRequest() override {
    return bitRate_ ? bitRate_() : std::nullopt;
  }
  // Set once, before the track is handed out.
  void askBitRate(std::function<std::optional<int64_t>()> f) { bitRate_ = std::move(f); }

  // Sends the packet sent as `seq` again, as it was, for a NACK of the peer; false when it is no
  // longer kept (or none are). Any thread; a packet of a write going on meanwhile may go before
  // it or after.
  bool retransmit(uint16_t seq) {
    if (!sent_ || closed_->load() || superseded(seq)) return false;
    GstBuffer* buf = sent_->find(seq);
    if (buf == nullptr) return false;
    return gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf) == GST_FLOW_OK;
  }
  uint32_t ssrc() const { return ssrc_; }
  uint8_t payloadType() const { return pt_; }
  // Whether the packet sent as `seq` went before the latest key frame: the receiver decodes from
  // that key frame on, so sending it again only takes room from what it needs (after a loss
  // burst, or a move to another encoding, it asks for a great many such packets at once).
  // Packets further back than half the sequence space are taken as recent; none is kept so long.
  bool superseded(uint16_t seq) const {
    const int32_t key = keyStart_.load(std::memory_order_relaxed);
    return key >= 0 &&
           static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(key))) < 0;
  }

  // Shared with the pad probe that sees webrtcbin's key-unit requests and with the connection.
  const std::shared_ptr<std::atomic<bool>>& keyFrameFlag() const { return keyFrame_; }
  const std::shared_ptr<std::atomic<bool>>& closedFlag() const { return closed_; }

 private:
  const uint32_t ssrc_;
  const uint8_t pt_;
  const bool video_;
  // The sequence number of the latest key frame's first packet; -1 before the first.
  std::atomic<int32_t> keyStart_{-1};
  GstElement* appsrc_;
  const std::unique_ptr<sentPackets> sent_;  // null: the peer asks for no packet again
  // Bytes sent by every track of the connection, and by its audio track (null for video).
  const std::shared_ptr<std::atomic<uint64_t>> bytes_;
  const std::shared_ptr<std::atomic<uint64_t>> audioBytes_;
  std::function<std::optional<int64_t>()> bitRate_;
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
  // Holds either the audio format or the reason why there is none; `NewTrack` returns that reason
  // to a caller that asks for an audio track.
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
    // When `Answer` or `Offer` returned, in steady-clock nanoseconds; 0 before.
    std::shared_ptr<std::atomic<int64_t>> describedAt = std::make_shared<std::atomic<int64_t>>(0);
    // The tracks made so far, for the peer's NACKs.
    std::vector<std::shared_ptr<track>> tracks;

    std::shared_ptr<track> trackOf(uint32_t ssrc) {
      std::lock_guard lock(mu);
      for (const std::shared_ptr<track>& t : tracks) {
        if (t->ssrc() == ssrc) return t;
      }
      return nullptr;
    }
    // The local candidates in the order ICE gathered them (index of the media section, value),
    // and how many of them `NextCandidates` has looked at.
    std::vector<std::pair<int, std::string>> candidates;
    size_t candidatesSeen = 0;
    // The video track's key-frame request, once it is made.
    std::shared_ptr<std::atomic<bool>> videoKeyFrame;

    void askForKeyFrame() {
      std::lock_guard lock(mu);
      if (videoKeyFrame) videoKeyFrame->store(true);
    }

    // Bandwidth estimation: the bytes our tracks sent (all, audio), and what the peer's RTCP says,
    // under `bweMu` (a lock of its own: RTCP comes on GStreamer's thread, requests on a track's).
    std::shared_ptr<std::atomic<uint64_t>> sentBytes = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> audioBytes = std::make_shared<std::atomic<uint64_t>>(0);
    std::mutex bweMu;
    webrtc::BandwidthLimits limits;
    webrtc::BandwidthEstimator bwe{limits, std::chrono::steady_clock::now()};
    std::vector<uint32_t> ssrcs;  // of our tracks, video first
    // The audio's rate, measured as the estimator measures the whole.
    uint64_t audioMark = 0;
    std::chrono::steady_clock::time_point audioMarkAt{};
    int64_t audioRate = 0;
    // The video track's last bit-rate request and when it was made.
    int64_t asked = 0;
    std::chrono::steady_clock::time_point askedAt{};

    void onFeedback(std::span<const uint8_t> rtcp) {
      const auto t = std::chrono::steady_clock::now();
      std::lock_guard lock(bweMu);
      const webrtc::Feedback f = webrtc::ReadFeedback(rtcp, ssrcs);
      bwe.OnSent(sentBytes->load(std::memory_order_relaxed), t);
      const uint64_t audio = audioBytes->load(std::memory_order_relaxed);
      if (t - audioMarkAt >= std::chrono::milliseconds(500)) {
        if (audioMarkAt != std::chrono::steady_clock::time_point{}) {
          audioRate = static_cast<int64_t>(static_cast<double>(audio - audioMark) * 8 /
                                           std::chrono::duration<double>(t - audioMarkAt).count());
        }
        audioMark = audio;
        audioMarkAt = t;
      }
      bwe.OnFeedback(f, t);
    }

    // What the video track asks its encoder for: the estimate less the audio, within
    // [Min, most], when it has moved by 5% or more, at most every 250 ms.
    std::optional<int64_t> videoBitRate(int64_t most) {
      const auto t = std::chrono::steady_clock::now();
      std::lock_guard lock(bweMu);
      if (t - askedAt < std::chrono::milliseconds(250)) return std::nullopt;
      askedAt = t;
      const webrtc::BandwidthEstimate e = bwe.Current(t);
      const int64_t want = std::clamp(e.BitRate - audioRate, std::min(limits.Min, most), most);
      if (asked != 0 && std::abs(want - asked) * 20 < asked) return std::nullopt;
      asked = want;
      log().Debugf("video at {} bit/s: estimate {}, loss {:.3f}, REMB {}, audio {}", want,
                   e.BitRate, e.Loss, e.Remb, audioRate);
      return want;
    }

    void report(State s) {
      {
        std::lock_guard lock(mu);
        // Repeats are dropped so that the handler hears of changes only. Once closing has begun
        // nothing but Closed gets through, so a late signal cannot bring the connection back to
        // another state.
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
  // Once the description is handed out: the mid of each media section, and the local candidates
  // that it held ("MLINE VALUE"), which `NextCandidates` does not give again.
  std::vector<std::string> mids;
  std::set<std::string> candidatesDescribed;
  bool readyForCandidates = false;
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
  // Made with webrtcbin; read by the state thread only.
  std::shared_ptr<ConsentWatch> consent;
  GstElement* rtpbin = nullptr;
  GObject* rtcpSession = nullptr;  // rtpbin's session of the bundle, once described
  int64_t adaptVideoBitRate = 0;

  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  static Shared& shared(gpointer box) { return **static_cast<SharedPtr*>(box); }
  // Each handler gets a heap-allocated shared pointer of its own, and GLib frees it through the
  // destroy callback when the handler goes. `unboxClosure` differs from `unbox` only in the second
  // parameter that closures pass.
  gpointer box() const { return new SharedPtr(sh); }
  static void unbox(gpointer box) { delete static_cast<SharedPtr*>(box); }
  static void unboxClosure(gpointer box, GClosure*) { unbox(box); }

  static void onReceivingRtcp(GObject*, GstBuffer* buf, gpointer box) {
    GstMapInfo map;
    if (buf == nullptr || !gst_buffer_map(buf, &map, GST_MAP_READ)) return;
    shared(box).onFeedback(std::span<const uint8_t>(map.data, map.size));
    gst_buffer_unmap(buf, &map);
  }

  // A NACK of the peer, as rtpbin's session passes it on: an upstream event for one packet.
  // Returns the sequence number and SSRC of the packet asked for.
  static std::optional<std::pair<uint16_t, uint32_t>> retransmissionRequest(GstEvent* ev) {
    if (ev == nullptr || GST_EVENT_TYPE(ev) != GST_EVENT_CUSTOM_UPSTREAM) return std::nullopt;
    const GstStructure* st = gst_event_get_structure(ev);
    guint seq = 0, ssrc = 0;
    if (st == nullptr || !gst_structure_has_name(st, "GstRTPRetransmissionRequest") ||
        !gst_structure_get_uint(st, "seqnum", &seq) || !gst_structure_get_uint(st, "ssrc", &ssrc)) {
      return std::nullopt;
    }
    return std::pair{static_cast<uint16_t>(seq), static_cast<uint32_t>(ssrc)};
  }

  // webrtcbin answers NACKs with RTX through an rtprtxsend in front of the session, where the
  // peer takes RTX for the payload type; it swallows the others. Those are answered here with the
  // packets themselves.
  static GstPadProbeReturn onRtxSendRequest(GstPad* pad, GstPadProbeInfo* info, gpointer box) {
    const auto req = retransmissionRequest(GST_PAD_PROBE_INFO_EVENT(info));
    if (!req) return GST_PAD_PROBE_OK;
    const std::shared_ptr<track> t = shared(box).trackOf(req->second);
    if (!t) return GST_PAD_PROBE_OK;
    bool rtx = false;
    GstObject* rtxsend = gst_pad_get_parent(pad);
    if (rtxsend != nullptr) {
      GstStructure* map = nullptr;
      g_object_get(rtxsend, "payload-type-map", &map, nullptr);
      if (map != nullptr) {
        rtx = gst_structure_has_field(map, std::to_string(t->payloadType()).c_str());
        gst_structure_free(map);
      }
      gst_object_unref(rtxsend);
    }
    if (rtx && !t->superseded(req->first)) return GST_PAD_PROBE_OK;
    if (!rtx) (void)t->retransmit(req->first);
    return GST_PAD_PROBE_DROP;
  }

  // Sets up the elements that webrtcbin makes for a session as they come, those inside a bin
  // that is added whole too: plain retransmission needs SRTP to encrypt a packet again under the
  // index it was sent with (the same bytes, so nothing is weakened), and the NACKs that RTX does
  // not answer.
  static void configure(GstElement* e, gpointer box) {
    configureElement(e, box);
    if (!GST_IS_BIN(e)) return;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(e));
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
      configureElement(GST_ELEMENT(g_value_get_object(&v)), box);
      g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
  }
  // Once for each element, however often it is seen.
  static void configureElement(GstElement* e, gpointer box) {
    static const GQuark done = g_quark_from_static_string("lumora-configured");
    if (g_object_get_qdata(G_OBJECT(e), done) != nullptr) return;
    g_object_set_qdata(G_OBJECT(e), done, GINT_TO_POINTER(1));
    GstElementFactory* f = gst_element_get_factory(e);
    const char* name = f != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
    if (g_strcmp0(name, "srtpenc") == 0) {
      g_object_set(e, "allow-repeat-tx", TRUE, nullptr);
    } else if (g_strcmp0(name, "rtprtxsend") == 0) {
      GstPad* src = gst_element_get_static_pad(e, "src");
      if (src != nullptr) {
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onRtxSendRequest,
                          new SharedPtr(*static_cast<SharedPtr*>(box)), unbox);
        gst_object_unref(src);
      }
    }
  }
  static void onDeepElementAdded(GstBin*, GstBin*, GstElement* e, gpointer box) {
    configure(e, box);
  }

  ~Impl() {
    if (rtcpSession != nullptr) g_object_unref(rtcpSession);
    if (rtpbin != nullptr) gst_object_unref(rtpbin);
    for (const sending* t : {&video, &audio}) {
      if (t->transceiver != nullptr) gst_object_unref(t->transceiver);
    }
    if (pipeline != nullptr) gst_object_unref(pipeline);
  }

  void report(State s) { sh->report(s); }

  void configureBandwidth(const Config& config) {
    std::lock_guard lock(sh->bweMu);
    sh->limits = config.bandwidth;
    sh->bwe = webrtc::BandwidthEstimator(config.bandwidth, std::chrono::steady_clock::now());
    adaptVideoBitRate = config.adaptVideoBitRate;
  }

  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer box) {
    GstWebRTCPeerConnectionState s{};
    g_object_get(webrtc, "connection-state", &s, nullptr);
    Shared& sh = shared(box);
    if (stateOf(s) == State::Connected) {
      // What was sent before DTLS was up never arrived, the key frame of the joining viewer
      // among it: the picture starts with the next frame instead of a key-frame request later.
      sh.askForKeyFrame();
    }
    sh.report(stateOf(s));
  }

  static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer box) {
    if (candidate == nullptr) return;
    std::string_view value(candidate);
    if (value.starts_with("a=")) value.remove_prefix(2);
    Shared& sh = shared(box);
    std::lock_guard lock(sh.mu);
    sh.candidates.emplace_back(static_cast<int>(mline), std::string(value));
    sh.changed.notify_all();
  }

  static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer box) {
    GstWebRTCICEGatheringState s{};
    g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
    // `gathered` is set once and not cleared, so a wait that starts after gathering has finished
    // returns at once.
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
      startReporter(sh, std::move(config.onState), config.consentTimeout, config.connectTimeout);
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
    g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(onDeepElementAdded), box(),
                          unboxClosure, GConnectFlags{});
    gst_bin_add(GST_BIN(pipeline), webrtc);
    withoutUpnp(webrtc);
    addLocalAddresses(webrtc);
    consent = std::make_shared<ConsentWatch>(webrtc);
    g_signal_connect_data(webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), box(),
                          unboxClosure, GConnectFlags{});
    g_signal_connect_data(webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState),
                          box(), unboxClosure, GConnectFlags{});
    g_signal_connect_data(webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), box(),
                          unboxClosure, GConnectFlags{});
    rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");  // for the bandwidth estimate
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, onBusMessage, box(), unbox);
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return NewError("webrtcbin does not start");
    }
    return {};
  }

  // How often the state thread looks at what came from the peer; a gap longer than `kOutage`
  // after packets at most `kChatty` apart is an outage.
  static constexpr std::chrono::milliseconds kWatchInterval{100};
  static constexpr int64_t kOutage = 2'000'000'000;
  static constexpr int64_t kChatty = 1'500'000'000;

  // The state thread also watches a connected peer for consent, and a described one for a
  // connection that never comes.
  void startReporter(std::weak_ptr<Shared> self, StateHandler handler,
                     std::chrono::milliseconds consentLimit, std::chrono::milliseconds connect) {
    reporter = std::thread([events = events, handler = std::move(handler), self = std::move(self),
                            described = sh->describedAt, watch = consent, consentLimit, connect] {
      const auto nanos = [](std::chrono::milliseconds d) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
      };
      const int64_t unheardLimit = nanos(consentLimit);
      const int64_t connectLimit = nanos(connect);
      // Connected or disconnected: the peer must be heard from within the limit.
      bool watching = false;
      bool waitingToConnect = true;
      int64_t heard = 0;    // when the peer was last heard from
      int64_t earlier = 0;  // and the time before
      for (;;) {
        std::optional<State> s = events->ReceiveFor(kWatchInterval);
        if (s) {
          if (*s == State::Connected) {
            if (!watching) heard = now();
            watching = true;
            waitingToConnect = false;
          } else if (*s != State::Disconnected) {
            watching = false;
          }
          if (*s == State::Failed || *s == State::Closed) waitingToConnect = false;
          if (handler) handler(*s);
          continue;
        }
        if (events->closed()) return;
        const int64_t t = now();
        if (watching && watch && watch->Measures()) {
          if (watch->Heard()) {
            // A peer that was heard often (RTCP), then not at all for a while, is back from an
            // outage: its decoder waits for a key frame, which it may not ask for, or not at once
            // (Chromium waits for the periodic one). It gets one now.
            if (t - heard > kOutage && heard - earlier < kChatty) {
              log().Debugf("the peer is heard again after {} ms: a key frame for it",
                           (t - heard) / 1'000'000);
              if (SharedPtr sh = self.lock()) sh->askForKeyFrame();
            }
            earlier = heard;
            heard = t;
          }
          if (t - heard > unheardLimit) {
            watching = false;
            log().Infof(
                "nothing from the peer for {} ms, not even an answer to ICE's consent "
                "checks: it is gone",
                consentLimit.count());
            if (SharedPtr sh = self.lock()) sh->report(State::Failed);
          }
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
      sh->tracks.clear();
      changed.notify_all();
      for (GstPromise* p : sh->waiting) gst_promise_interrupt(p);
      sh->waiting.clear();
    }
    for (const std::shared_ptr<track>& t : tracks) {
      if (t) t->closedFlag()->store(true);
    }
    if (consent) consent->Release();
    if (pipeline != nullptr) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(onConnectionState), nullptr);
      g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(onGatheringState), nullptr);
      g_signal_handlers_disconnect_matched(pipeline, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(onDeepElementAdded), nullptr);
      g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(onIceCandidate), nullptr);
      if (rtcpSession != nullptr) {
        g_signal_handlers_disconnect_matched(rtcpSession, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(onReceivingRtcp), nullptr);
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

  // Feeds the peer's RTCP to the bandwidth estimate. Every medium is bundled on the first
  // transport, so rtpbin has one session, made once the local description is set.
  void watchFeedback() {
    if (rtpbin == nullptr) return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    if (session == nullptr) {
      log().Debugf("rtpbin has no session: no bandwidth estimate");
      return;
    }
    std::lock_guard lock(mu);
    if (closed || rtcpSession != nullptr) {
      g_object_unref(session);
      return;
    }
    rtcpSession = session;
    g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(onReceivingRtcp), box(),
                          unboxClosure, GConnectFlags{});
  }

  // Reads the local description, after ICE gathering when `whole` (the description then says that
  // no candidate follows); notes what it holds for `NextCandidates`.
  Expected<std::string> localDescription(bool whole) {
    const auto deadline = std::chrono::steady_clock::now() + gatherTimeout;
    int settled = 0;  // checks in a row that found every ICE transport done
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (whole) {
          changed.wait_until(lock,
                             std::min(deadline, std::chrono::steady_clock::now() + kGatherCheck),
                             [&] { return gathered || closed; });
        }
        if (closed) return Unexpected(errClosed);
        if (gathered || !whole) break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return Unexpected(NewError("ICE gathering did not complete in time"));
      }
      settled = transportsGathered(webrtc) ? settled + 1 : 0;
      if (settled >= 2) {
        log().Debugf("ICE gathering is over on every transport, though webrtcbin did not say so");
        std::lock_guard lock(mu);
        gathered = true;
        changed.notify_all();
        break;
      }
    }
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc, "local-description", &desc, nullptr);
    if (desc == nullptr) return Unexpected(NewError("webrtcbin has no local description"));
    internal::markTrickle(desc->sdp, whole);
    std::vector<std::string> sectionMids;
    std::set<std::string> held;
    for (guint i = 0; i < gst_sdp_message_medias_len(desc->sdp); ++i) {
      const GstSDPMedia* m = gst_sdp_message_get_media(desc->sdp, i);
      const gchar* mid = gst_sdp_media_get_attribute_val(m, "mid");
      sectionMids.emplace_back(mid != nullptr ? mid : "");
      for (guint j = 0; j < gst_sdp_media_attributes_len(m); ++j) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, j);
        if (a->key != nullptr && std::string_view(a->key) == "candidate" && a->value != nullptr) {
          held.insert(fmt::format("{} candidate:{}", i, a->value));
        }
      }
    }
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out(text);
    g_free(text);
    gst_webrtc_session_description_free(desc);
    std::lock_guard lock(mu);
    mids = std::move(sectionMids);
    candidatesDescribed = std::move(held);
    readyForCandidates = true;
    return out;
  }

  Expected<Gathered> nextCandidates(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    if (closed) return Unexpected(errClosed);
    if (!readyForCandidates) return Unexpected(NewError("the session is not described yet"));
    const auto fresh = [&] {
      for (size_t i = sh->candidatesSeen; i < sh->candidates.size(); ++i) {
        const auto& [mline, value] = sh->candidates[i];
        if (!candidatesDescribed.contains(fmt::format("{} {}", mline, value))) return true;
      }
      return false;
    };
    changed.wait_for(lock, wait, [&] { return closed || gathered || fresh(); });
    if (closed) return Unexpected(errClosed);
    Gathered out;
    for (; sh->candidatesSeen < sh->candidates.size(); ++sh->candidatesSeen) {
      const auto& [mline, value] = sh->candidates[sh->candidatesSeen];
      if (candidatesDescribed.contains(fmt::format("{} {}", mline, value))) continue;
      const std::string mid =
          mline >= 0 && static_cast<size_t>(mline) < mids.size() ? mids[mline] : std::string();
      out.candidates.push_back(Candidate{mid, mline, value});
    }
    out.complete = gathered;
    return out;
  }

  Error addRemoteCandidate(const Candidate& c) {
    std::string_view value = c.candidate;
    if (value.starts_with("a=")) value.remove_prefix(2);
    if (Error err = webrtc::CheckCandidate(value)) return err;
    int mline = -1;
    {
      std::lock_guard lock(mu);
      if (closed) return errClosed;
      if (!readyForCandidates) return NewError("the session is not described yet");
      for (size_t i = 0; i < mids.size(); ++i) {
        if (!c.mid.empty() && mids[i] == c.mid) mline = static_cast<int>(i);
      }
    }
    if (mline < 0) return NewError("the candidate names no media section of the session");
    if (!webrtc::IsUDPCandidate(value)) {
      log().Debugf("a remote candidate of a transport ICE does not use is dropped");
      return {};
    }
    const std::string text(value);
    g_signal_emit_by_name(webrtc, "add-ice-candidate", static_cast<guint>(mline), text.c_str());
    return {};
  }

  Error endOfRemoteCandidates() {
    {
      std::lock_guard lock(mu);
      if (closed) return errClosed;
      if (!readyForCandidates) return NewError("the session is not described yet");
    }
    g_signal_emit_by_name(webrtc, "add-ice-candidate", 0U, "");
    return {};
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

  Expected<std::string> describe(bool offering, bool whole) {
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
    if (offering) {
      internal::askForRemb(desc->sdp, nullptr);
    } else if (internal::SdpMessage peer; !internal::parseSdp(offer, peer)) {
      internal::askForRemb(desc->sdp, peer.msg);
    }
    PromiseReply set;
    Error err = ask("set-local-description", desc, set);
    gst_webrtc_session_description_free(desc);
    if (err) return Unexpected(err);
    watchFeedback();
    Expected<std::string> local = localDescription(whole);
    if (local) sh->describedAt->store(now());
    return local;
  }
};

Error Prepare() {
  if (Error err = initGStreamer()) return err;
  // An element of each plugin that a connection uses loads it; a DTLS decoder made once makes the
  // process's certificate, which GStreamer keeps.
  static const Error made = [] {
    for (const char* name :
         {"webrtcbin", "dtlsdec", "dtlssrtpenc", "nicesrc", "rtpbin", "appsrc"}) {
      GstElement* e = gst_element_factory_make(name, nullptr);
      if (e == nullptr) return Errorf("GStreamer has no element \"{}\"", name);
      gst_object_unref(gst_object_ref_sink(e));
    }
    return Error();
  }();
  return made;
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() { Close(); }

Expected<PeerConnectionPtr> PeerConnection::NewAnswerer(std::string offer, Config config) {
  Expected<internal::AnswerPlan> plan = internal::PlanAnswer(offer);
  if (!plan) return Unexpected(plan.error());
  Expected<std::vector<IceServer>> servers = iceServersOf(config);
  if (!servers) return Unexpected(servers.error());
  if (Error err = checkConsentTimeout(config.consentTimeout)) return Unexpected(err);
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
  impl->configureBandwidth(config);
  if (Error err = impl->launch(std::move(config))) return Unexpected(err);
  return PeerConnectionPtr(new PeerConnection(std::move(impl)));
}

Expected<PeerConnectionPtr> PeerConnection::NewOfferer(Config config) {
  Expected<std::vector<IceServer>> servers = iceServersOf(config);
  if (!servers) return Unexpected(servers.error());
  if (Error err = checkConsentTimeout(config.consentTimeout)) return Unexpected(err);
  if (Error err = checkHeadroom()) return Unexpected(err);
  if (Error err = initGStreamer()) return Unexpected(err);
  auto impl = std::make_shared<Impl>();
  // NACKs for the video, answered with RTX, as browsers offer them.
  impl->h264 = OfferedCodec{codec::DefaultPayloadTypeH264, codec::kH264FmtpLineConstrainedBaseline,
                            0, true, std::nullopt};
  impl->opus =
      OfferedCodec{codec::DefaultPayloadTypeOpus, codec::kOpusFmtpLine, 1, false, std::nullopt};
  impl->gatherTimeout = config.gatherTimeout;
  impl->iceServers = std::move(*servers);
  impl->relayOnly = config.relayOnly;
  impl->configureBandwidth(config);
  if (Error err = impl->launch(std::move(config))) return Unexpected(err);
  return PeerConnectionPtr(new PeerConnection(std::move(impl)));
}

std::vector<webrtc::RTPCodecPtr> PeerConnection::GetRegisteredRTPCodecs(webrtc::RTPCodecType kind) {
  if (kind == webrtc::RTPCodecTypeAudio) {
    if (!impl_->opus) return {};
    auto rec = std::make_shared<webrtc::RTPCodec>(*codec::NewRTPOpusCodec(48000, 2));
    // The record is a copy, changed to the payload type and fmtp line settled for this connection,
    // so that callers see what will really be sent.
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
    // NACKs in the answer (and RTX where the offer has it), or in our offer for video with RTX,
    // as browsers offer them.
    if (offered.nack) g_object_set(trans, "do-nack", TRUE, nullptr);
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

  // An answer that takes RTX leaves the packets to rtprtxsend's history; an offerer learns only
  // from the answer whether its peer takes RTX, so it keeps them too.
  const bool keep = offered.nack && !(c.answerer && offered.rtxPayloadType);
  auto t = std::make_shared<track>(src, kind, pt, ssrc, keep, c.sh->sentBytes,
                                   isAudio ? c.sh->audioBytes : nullptr);
  {
    std::lock_guard bwe(c.sh->bweMu);
    c.sh->ssrcs.insert(isAudio ? c.sh->ssrcs.end() : c.sh->ssrcs.begin(), ssrc);
  }
  if (!isAudio && c.adaptVideoBitRate > 0) {
    t->askBitRate([weak = std::weak_ptr<Impl::Shared>(c.sh), most = c.adaptVideoBitRate] {
      Impl::SharedPtr sh = weak.lock();
      return sh ? sh->videoBitRate(most) : std::nullopt;
    });
  }
  // webrtcbin turns a receiver's PLI or FIR into an upstream force-key-unit event, and a NACK
  // that nothing in front of the session answered into a retransmission request.
  gst_pad_add_probe(
      srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer weak) -> GstPadProbeReturn {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        std::shared_ptr<track> t = static_cast<std::weak_ptr<track>*>(weak)->lock();
        if (!t || ev == nullptr) return GST_PAD_PROBE_OK;
        if (gst_video_event_is_force_key_unit(ev)) {
          t->keyFrameFlag()->store(true);
        } else if (const auto req = Impl::retransmissionRequest(ev)) {
          if (req->second == t->ssrc()) (void)t->retransmit(req->first);
          return GST_PAD_PROBE_DROP;
        }
        return GST_PAD_PROBE_OK;
      },
      new std::weak_ptr<track>(t),
      [](gpointer weak) { delete static_cast<std::weak_ptr<track>*>(weak); });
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
  c.sh->tracks.push_back(t);
  // The viewer asks for a picture by joining: its key frame is asked for once it is connected.
  if (!isAudio) c.sh->videoKeyFrame = t->keyFrameFlag();
  return webrtc::TrackPtr(t);
}

Expected<std::string> PeerConnection::Answer() {
  if (!impl_->answerer) return Unexpected(NewError("an offering connection does not answer"));
  return impl_->describe(false, true);
}

Expected<std::string> PeerConnection::Offer() {
  if (impl_->answerer) return Unexpected(NewError("an answering connection does not offer"));
  return impl_->describe(true, true);
}

Expected<std::string> PeerConnection::TrickleAnswer() {
  if (!impl_->answerer) return Unexpected(NewError("an offering connection does not answer"));
  return impl_->describe(false, false);
}

Expected<std::string> PeerConnection::TrickleOffer() {
  if (impl_->answerer) return Unexpected(NewError("an answering connection does not offer"));
  return impl_->describe(true, false);
}

Expected<Gathered> PeerConnection::NextCandidates(std::chrono::milliseconds wait) {
  return impl_->nextCandidates(wait);
}

Error PeerConnection::AddRemoteCandidate(const Candidate& candidate) {
  return impl_->addRemoteCandidate(candidate);
}

Error PeerConnection::EndOfRemoteCandidates() { return impl_->endOfRemoteCandidates(); }

Error PeerConnection::SetAnswer(std::string answer) {
  if (impl_->answerer) return NewError("an answering connection takes no answer");
  {
    // The lock covers only the checks and is released before the description is set, because that
    // call waits for webrtcbin.
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return errClosed;
    if (!impl_->described) return NewError("no offer was made");
  }
  return impl_->setDescription("set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, answer);
}

webrtc::BandwidthEstimate PeerConnection::Estimate() const {
  Impl::Shared& sh = *impl_->sh;
  std::lock_guard lock(sh.bweMu);
  return sh.bwe.Current(std::chrono::steady_clock::now());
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
