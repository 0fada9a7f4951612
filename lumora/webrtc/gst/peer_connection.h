// A real WebRTC peer connection: GStreamer's webrtcbin does ICE, DTLS-SRTP, RTCP and the session
// description; lumora does the rest. Each track cuts the encoded frames written to it into RTP
// packets with lumora's own packetizer and H.264 payloader and hands them to webrtcbin as they
// are, so the packets a peer decodes are ours.
//
// This package is the only code that sees GStreamer: its threads stay inside. A connection reports
// its state on a thread of its own, with no GStreamer lock held, so a handler may close the
// connection or unbind a track; no GStreamer call is made with a lock of a track held.
//
// Session descriptions are exchanged whole or trickled. `Answer` and `Offer` return once ICE
// gathering has completed, every local candidate inside and `a=end-of-candidates` after them, for
// peers that do not trickle. `TrickleAnswer` and `TrickleOffer` return at once with the candidates
// gathered so far; `NextCandidates` then hands out the others as they come, and the end of
// gathering. Either way the peer may send its candidates later (`AddRemoteCandidate`,
// `EndOfRemoteCandidates`), and every description says `a=ice-options:trickle`. The candidates are
// the host's own addresses (loopback only where no other interface is up), and those that the STUN
// and TURN servers of `Config::iceServers` give.
//
// A connection sends at most one video and one audio track, each on a send-only transceiver of its
// own. Video is H.264 with packetization mode 1 at 90 kHz, announced as Constrained Baseline: the
// encoder that feeds it must send that profile (`x264::ProfileConstrainedBaseline`), which every
// browser decodes. Audio is Opus at 48 kHz, stereo (RFC 7587: one Opus packet per RTP packet, the
// marker bit on the first packet of each talkspurt), fed by `opus::Params`.
//
// A peer's NACKs are answered where its offer asks for them (`OfferedCodec::nack`), video or
// audio: with RTX packets (RFC 4588, from the history of webrtcbin's rtprtxsend) where the offer
// has an rtx format for the codec, with the packets themselves, from the last 512 a track sent,
// otherwise. An offerer
// asks for NACKs and RTX for its video, as browsers do. A PLI or FIR reaches the track's feeder as
// a key-frame request (`webrtc::Track::TakeKeyFrameRequest`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/webrtc/bandwidth.h"
#include "lumora/webrtc/gst/ice_server.h"
#include "lumora/webrtc/peer_connection.h"
#include "lumora/webrtc/rtp_codec.h"

namespace lumora::gst {

// The state of a connection, as the W3C peer connection names it. `Disconnected` is passing: the
// connection waits for the peer to be heard again (`Config::consentTimeout`); `Failed` and `Closed`
// are the end.
enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
[[nodiscard]] std::string_view ToString(State s);

// Learns of every change of state, in order, on the connection's own thread. May call `Close` of
// the connection and unbind its tracks.
using StateHandler = std::function<void(State)>;

// The largest RTP packet a track sends, in bytes.
inline constexpr int kMTU = 1200;

// The offer's entry of a codec that an answer takes: its payload type and its format parameters,
// and how the peer asks for lost packets again: NACKs (`a=rtcp-fb:PT nack`), answered with RTX
// packets (RFC 4588) under `rtxPayloadType` where the offer has an `rtx` format for it, with the
// lost packets themselves otherwise.
struct OfferedCodec {
  uint8_t payloadType = 0;
  std::string fmtp;
  int mline = -1;  // index of the media section
  bool nack = false;
  std::optional<uint8_t> rtxPayloadType;
};

// Finds, in the first video section of `offer`, an H.264 format at 90 kHz with packetization
// mode 1 whose profile plays a Constrained Baseline stream (Constrained Baseline preferred, then
// Baseline, Main, High). Errors say what the offer lacks: no session description at all, no
// video, no H.264, no H.264 that fits. The offer is read as the connection gives it to webrtcbin:
// without the format parameters that no codec defines, so `fmtp` holds only known ones.
[[nodiscard]] Expected<OfferedCodec> FindH264(std::string_view offer);

// Finds, in the first audio section of `offer`, Opus at 48 kHz with two channels (how every peer
// names Opus, mono or stereo). Errors say what the offer lacks: no session description at all, no
// audio, no Opus.
[[nodiscard]] Expected<OfferedCodec> FindOpus(std::string_view offer);

// The process has too few file descriptors or threads left for another connection: under its
// RLIMIT_NOFILE, its RLIMIT_NPROC (where the kernel holds it to that) or its cgroup's pids.max.
// GLib aborts a process that cannot make a pipe or start a thread, so a connection is refused
// while there is still room, before any of it is built, and the connections already running go
// on. Compared by identity; the numbers go to the log.
LUMORA_SENTINEL(ErrResourcesExhausted,
                "too few file descriptors or threads are left for another peer connection");

// A local or remote ICE candidate as a trickle fragment carries it: the media section it belongs
// to, by its `a=mid` and by its index, and the attribute's value ("candidate:1 1 UDP ...").
struct Candidate {
  std::string mid;
  int mline = 0;
  std::string candidate;
};

// What `NextCandidates` gives: the local candidates that no description or earlier call gave yet,
// in the order gathered, and whether gathering has ended (every candidate then given out).
struct Gathered {
  std::vector<Candidate> candidates;
  bool complete = false;
};

// Does now what the first connection of the process would otherwise wait for: starting
// GStreamer, loading its WebRTC elements and making the DTLS certificate that every connection
// of the process shares (a quarter of a second or more). Optional; any thread, any number of
// times. Fails when GStreamer cannot start or lacks an element, as a connection would.
[[nodiscard]] Error Prepare();

struct Config {
  // Called on every change of state; may be empty.
  StateHandler onState;
  // How long `Answer` and `Offer` wait for ICE gathering.
  std::chrono::milliseconds gatherTimeout{10'000};
  // A connected peer from which nothing has arrived for this long is gone (a closed tab says
  // nothing): the connection then reports `Failed`. ICE keeps asking the peer for consent to send
  // (RFC 7675: a connectivity check on the selected pair every 4 to 6 s, which it must answer), so
  // a peer that is still there is heard within this time even when it sends no RTCP, and a link
  // that drops for less than this comes back in the same session. Over such an outage the state
  // stays `Connected` (or is `Disconnected` for a while, where ICE says so); the limit is the same
  // in both. 30 s is when consent expires in RFC 7675, and lets a peer that only answers checks
  // ride out a 10 s outage; below some 6 s such a peer may be judged gone between two checks.
  // libnice keeps a count of its own, longer (50 s in 0.1.21, not settable), after which ICE fails
  // and the connection reports `Failed` at once, as it does whenever ICE or DTLS fails. Must be
  // positive: a connection is refused otherwise.
  std::chrono::milliseconds consentTimeout{30'000};
  // A connection that is not connected this long after `Answer` or `Offer` returned never will be
  // (a peer that sent no candidate we can reach, or left before its checks): it then reports
  // `Failed`. ICE that fails on its own reports it sooner.
  std::chrono::milliseconds connectTimeout{15'000};
  // The STUN and TURN servers ICE uses (ice_server.h), checked when the connection is made.
  // Gathering lasts until each has answered or given up, which takes seconds for one that does not
  // answer. webrtcbin takes one STUN server: the first; the others are left out (and logged).
  std::vector<IceServer> iceServers;
  // One STUN server by its URL, as `ParseIceServer` reads it; the same as an entry of `iceServers`
  // ahead of the others. None when empty.
  std::string stunServer;
  // Every path goes through a TURN server (the "relay" ICE transport policy): only relay
  // candidates are gathered and checked. Needs a TURN server in `iceServers`.
  bool relayOnly = false;
  // What the estimate of the peer's bandwidth (`PeerConnection::Estimate`) starts at and stays
  // within, all media together.
  webrtc::BandwidthLimits bandwidth;
  // When positive, the video track asks whoever feeds it (`Track::TakeBitRateRequest`) to encode
  // at the estimate less what the audio takes, at most this (bit/s): a sender to one peer adapts
  // its one encoding. 0: the track asks for nothing.
  int64_t adaptVideoBitRate = 0;
};

class PeerConnection final : public webrtc::PeerConnection {
 public:
  // A connection that will answer `offer`; fails as `FindH264` does, before anything runs. An offer
  // without Opus is answered with video alone: the connection then registers no audio codec.
  // Fails with `ErrResourcesExhausted` when the process is short of descriptors or threads.
  [[nodiscard]] static Expected<std::shared_ptr<PeerConnection>> NewAnswerer(std::string offer,
                                                                             Config config);
  // A connection that will offer an H.264 track (payload type 102) to a peer and, when an audio
  // track is made, an Opus one (payload type 111). Fails with `ErrResourcesExhausted` as
  // `NewAnswerer` does.
  [[nodiscard]] static Expected<std::shared_ptr<PeerConnection>> NewOfferer(Config config);

  ~PeerConnection() override;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Video: one H.264 record; audio: one Opus record, or none for an answerer whose offer has no
  // Opus. An answerer's records carry the offer's payload types and format lines.
  [[nodiscard]] std::vector<webrtc::RTPCodecPtr> GetRegisteredRTPCodecs(
      webrtc::RTPCodecType kind) override;
  // A send-only track with SSRC `ssrc`: an audio track when `label` (the codec's MIME type, as the
  // library passes it) starts with "audio/", a video track otherwise. An answerer sends with the
  // payload type of the offer, which the peer chose to receive under, whatever `payloadType` says;
  // an audio track for an offer without Opus fails, saying what the offer lacks. One track of each
  // kind per connection, made before `Answer` or `Offer`: a second one fails, also while the first
  // is still being made, and leaves nothing in the session. A track's `WriteSample` fails once the
  // connection is closed or has failed.
  [[nodiscard]] Expected<webrtc::TrackPtr> NewTrack(uint8_t payloadType, uint32_t ssrc,
                                                    std::string id, std::string label) override;

  // The answer to the offer, as SDP text, every candidate inside; media of the offer that no track
  // sends on are declined. Once. Waits for ICE gathering (up to `Config::gatherTimeout`); `Close`
  // from another thread ends the wait at once with an error saying the connection is closed.
  [[nodiscard]] Expected<std::string> Answer();
  // The offer, as SDP text, every candidate inside. Once; then `SetAnswer`. Waits as `Answer` does,
  // and `Close` ends the wait as it does there.
  [[nodiscard]] Expected<std::string> Offer();
  // The peer's answer to `Offer`. Fails, saying so, once the connection is closed.
  [[nodiscard]] Error SetAnswer(std::string answer);

  // As `Answer` and `Offer`, but without waiting for ICE gathering: the description holds the
  // candidates gathered so far (the host's own addresses come within milliseconds) and no
  // `a=end-of-candidates`; `NextCandidates` gives the rest. `Close` ends them as it ends the
  // others.
  [[nodiscard]] Expected<std::string> TrickleAnswer();
  [[nodiscard]] Expected<std::string> TrickleOffer();
  // The local candidates gathered since the description or the last call, waiting up to `wait` for
  // one when there is none yet and gathering goes on (an empty result then is no error). Fails
  // before the session is described and once the connection is closed. Any thread.
  [[nodiscard]] Expected<Gathered> NextCandidates(std::chrono::milliseconds wait);
  // A candidate of the peer for the media section named `mid` (one of the session's; `mline` is
  // not read), its value as "candidate:..." (an "a=" before it is taken too). Once the session is
  // described; a section that the session does not have, or a value that is not a candidate line,
  // is an error and changes nothing. A candidate of a transport ICE does not use is dropped
  // without an error, as trickle ICE asks. Any thread; does not wait for ICE.
  [[nodiscard]] Error AddRemoteCandidate(const Candidate& candidate);
  // The peer has no more candidates (`a=end-of-candidates`). Once the session is described.
  [[nodiscard]] Error EndOfRemoteCandidates();

  [[nodiscard]] State CurrentState() const;

  // What the peer's path carries, as far as its RTCP tells (webrtc::BandwidthEstimator): receiver
  // reports' loss, and REMB, which the answer asks a peer that offers it for. Before any feedback
  // it is the start rate of `Config::bandwidth`.
  [[nodiscard]] webrtc::BandwidthEstimate Estimate() const;

  // Ends the session and frees GStreamer's part of it; the state becomes `Closed`. May be called
  // from any thread, any number of times, also at the same time and while `Answer`, `Offer` or
  // `SetAnswer` wait (they then return the error of a closed connection). The first call does the
  // work and waits for the state thread unless called on it; every other call waits until that
  // work is done, except on the state thread (a state handler), where it returns at once. Once the
  // last reference to the connection is gone, so is everything it took: its descriptors, sockets,
  // threads and memory.
  void Close();

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};
using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

}  // namespace lumora::gst
