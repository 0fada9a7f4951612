// The session descriptions of a connection, apart from webrtcbin: reading an offer, choosing what
// the answer sends, and the fixes that webrtcbin's own reading and writing need. Nothing here runs
// a pipeline, so it may take any bytes (the fuzz target feeds it).
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/webrtc/gst/peer_connection.h"
#include "lumora/webrtc/rtp_codec.h"

namespace lumora::gst::internal {

// A parsed session description; owns its message.
struct SdpMessage {
  GstSDPMessage* msg = nullptr;
  SdpMessage() = default;
  SdpMessage(const SdpMessage&) = delete;
  SdpMessage& operator=(const SdpMessage&) = delete;
  ~SdpMessage() {
    if (msg != nullptr) gst_sdp_message_free(msg);
  }
  GstSDPMessage* release() { return std::exchange(msg, nullptr); }
};

// Parses a whole session description; GStreamer's parser takes anything, so the essentials are
// checked here: it starts with "v=0" and has a media section.
[[nodiscard]] Error parseSdp(std::string_view text, SdpMessage& out);

// "a=1;b=2" as (key, value) pairs, keys in lower case; items without "=" are left out.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> fmtpParams(std::string_view fmtp);

// What an answerer takes from an offer: the H.264 entry that it sends with (`FindH264`) and the
// Opus entry, or why there is none (`FindOpus`). Fails as `FindH264` does.
struct AnswerPlan {
  OfferedCodec h264;
  Expected<OfferedCodec> opus = Unexpected(NewError("no audio"));
};
[[nodiscard]] Expected<AnswerPlan> PlanAnswer(std::string_view offer);

// Some offerers (aiortc) give each media section of a BUNDLE group ICE credentials of its own,
// ready for an answerer that does not bundle. The answer bundles every section on the transport of
// the group's first one, so the others' credentials mean nothing; webrtcbin refuses the offer for
// them, so they are made the first one's.
void shareBundleCredentials(GstSDPMessage* msg);

// Leaves in a peer's description (`msg`) only the names that a connection acts on. webrtcbin makes
// a caps field of every attribute, format parameter, feedback type and SSRC it reads, and GLib
// keeps every such name for the life of the process: a peer that sent new names in each offer
// would make the process grow without end. Attributes that ICE, DTLS, BUNDLE and the codecs use
// stay (mid, ice-*, fingerprint, setup, directions, rtcp-mux, rtpmap, candidates, extmap, ...);
// others go, and so do a=ssrc and a=ssrc-group (the connection only sends), format parameters that
// no codec we know defines or whose value is not printable ASCII, and feedback other than nack,
// nack pli, ccm fir, transport-cc and goog-remb. `FindH264` and `FindOpus` choose on what is left.
void dropUnknownNames(GstSDPMessage* msg);

// The format lines of `msg` with each parameter once, the first of a name kept. GStreamer's SDP
// writer names level-asymmetry-allowed twice in an answer to an H.264 offer that has it: once as
// the parameter itself and once for the profile that it made of the offer's parameters.
void uniqueFormatParameters(GstSDPMessage* msg);

// Makes the trickle flags of our own description say what is done: `a=ice-options:trickle` (the
// peer may send candidates later, and so may we), and when `complete`, `a=end-of-candidates` in
// every media section that is not declined, as no candidate follows.
void markTrickle(GstSDPMessage* msg, bool complete);

// Asks the peer for REMB (its own estimate of the bandwidth it receives) on each video format of
// our description `msg`: every one in an offer (`offer` null), those whose formats in the peer's
// `offer` name goog-remb in an answer. GStreamer's SDP writer leaves out feedback it does not know,
// goog-remb among it, whatever the caps say.
void askForRemb(GstSDPMessage* msg, const GstSDPMessage* offer);

// The caps that webrtcbin negotiates a track with: our H.264 under `pt` with the parameters of
// `fmtp` and the key-frame feedback we act on, or our Opus under `pt` with those of `fmtp`. Only
// the parameters that the codec defines are taken from `fmtp`; the fields that the caps set
// themselves (payload, clock rate, SSRC, ...) keep their values whatever `fmtp` names. The caller
// unrefs them.
[[nodiscard]] GstCaps* trackCaps(webrtc::RTPCodecType kind, uint8_t pt, const std::string& fmtp,
                                 std::optional<uint32_t> ssrc);

}  // namespace lumora::gst::internal
