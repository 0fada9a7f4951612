// A real WebRTC peer connection: GStreamer's webrtcbin does ICE, DTLS-SRTP, RTCP and the session
// description; lumora does the rest. Each track cuts the encoded frames written to it into RTP
// packets with lumora's own packetizer and H.264 payloader and hands them to webrtcbin as they
// are, so the packets a peer decodes are ours.
//
// This package is the only code that sees GStreamer: its threads stay inside. A connection reports
// its state on a thread of its own, with no GStreamer lock held, so a handler may close the
// connection or unbind a track; no GStreamer call is made with a lock of a track held.
//
// Session descriptions are exchanged whole (no trickle ICE): `Answer` and `Offer` return once ICE
// gathering has completed, every local candidate inside. No STUN or TURN server is used: the
// candidates are the host's own addresses.
//
// Video only, H.264 only: the connection registers one codec, H.264 with packetization mode 1 at
// 90 kHz, announced as Constrained Baseline: the encoder that feeds it must send that profile
// (`x264::ProfileConstrainedBaseline`), which every browser decodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/webrtc/peer_connection.h"
#include "lumora/webrtc/rtp_codec.h"

namespace lumora::gst {

// The state of a connection, as the W3C peer connection names it.
enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
[[nodiscard]] std::string_view ToString(State s);

// Learns of every change of state, in order, on the connection's own thread. May call `Close` of
// the connection and unbind its tracks.
using StateHandler = std::function<void(State)>;

// The largest RTP packet a track sends, in bytes.
inline constexpr int kMTU = 1200;

// The offer's H.264 entry that an answer takes: its payload type and its format parameters.
struct OfferedH264 {
  uint8_t payloadType = 0;
  std::string fmtp;
  int mline = -1;  // index of the video media section
};

// Finds, in the first video section of `offer`, an H.264 format at 90 kHz with packetization
// mode 1 whose profile plays a Constrained Baseline stream (Constrained Baseline preferred, then
// Baseline, Main, High). Errors say what the offer lacks: no session description at all, no
// video, no H.264, no H.264 that fits.
[[nodiscard]] Expected<OfferedH264> FindH264(std::string_view offer);

struct Config {
  // Called on every change of state; may be empty.
  StateHandler onState;
  // How long `Answer` and `Offer` wait for ICE gathering.
  std::chrono::milliseconds gatherTimeout{10'000};
  // A connected peer that sends no RTCP for this long is gone (a closed tab says nothing): the
  // connection then reports `Failed`. Receivers send reports every second or so.
  std::chrono::milliseconds silenceTimeout{8'000};
};

class PeerConnection final : public webrtc::PeerConnection {
 public:
  // A connection that will answer `offer`; fails as `FindH264` does, before anything runs.
  [[nodiscard]] static Expected<std::shared_ptr<PeerConnection>> NewAnswerer(std::string offer,
                                                                             Config config);
  // A connection that will offer one H.264 track (payload type 102) to a peer.
  [[nodiscard]] static Expected<std::shared_ptr<PeerConnection>> NewOfferer(Config config);

  ~PeerConnection() override;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Video: one H.264 record (the offer's payload type and format line for an answerer); audio:
  // none.
  [[nodiscard]] std::vector<webrtc::RTPCodecPtr> GetRegisteredRTPCodecs(
      webrtc::RTPCodecType kind) override;
  // A send-only video track with SSRC `ssrc`. An answerer sends with the payload type of the
  // offer, which the peer chose to receive under, whatever `payloadType` says. One track per
  // connection, made before `Answer` or `Offer`. The track's `WriteSample` fails once the
  // connection is closed or has failed.
  [[nodiscard]] Expected<webrtc::TrackPtr> NewTrack(uint8_t payloadType, uint32_t ssrc,
                                                    std::string id, std::string label) override;

  // The answer to the offer, as SDP text, every candidate inside. Once.
  [[nodiscard]] Expected<std::string> Answer();
  // The offer, as SDP text, every candidate inside. Once; then `SetAnswer`.
  [[nodiscard]] Expected<std::string> Offer();
  // The peer's answer to `Offer`.
  [[nodiscard]] Error SetAnswer(std::string answer);

  [[nodiscard]] State CurrentState() const;

  // Ends the session and frees GStreamer's part of it; the state becomes `Closed`. Waits for the
  // state thread unless called on it. A second call does nothing.
  void Close();

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};
using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

}  // namespace lumora::gst
