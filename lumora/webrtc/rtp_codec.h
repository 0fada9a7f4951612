// The RTP codec records of the WebRTC stack: what a codec is called on the wire, its clock, its
// SDP format line and the payloader that cuts its units into packets.
//
// Plain records, copied freely. A record made by `NewRTPCodec` is shared by reference and not
// changed after it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/rtp/payloader.h"

namespace lumora::webrtc {

// A kind the stack does not know; also the text of such a kind.
LUMORA_SENTINEL(ErrUnknownType, "unknown");

// The kind of media a codec carries. Other values can occur (a peer's record, a cast) and have the
// text "unknown".
enum RTPCodecType : int {
  RTPCodecTypeAudio = 1,
  RTPCodecTypeVideo = 2,
};

// "audio", "video", or the text of `ErrUnknownType` for any other value.
[[nodiscard]] std::string_view ToString(RTPCodecType t);

struct RTCPFeedback {
  std::string Type;
  std::string Parameter;

  friend bool operator==(const RTCPFeedback&, const RTCPFeedback&) = default;
};

struct RTPCodecCapability {
  std::string MimeType;  // kind text, "/", codec name: "video/H264"
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;  // 0 for video
  std::string SDPFmtpLine;
  std::vector<webrtc::RTCPFeedback> RTCPFeedback;

  friend bool operator==(const RTPCodecCapability&, const RTPCodecCapability&) = default;
};

// One codec as the stack knows it. The capability's fields read as the record's own
// (`codec.MimeType`, `codec.ClockRate`).
struct RTPCodec : RTPCodecCapability {
  RTPCodecType Type{};
  std::string Name;  // the key of codec selection, compared byte for byte: "H264"
  uint8_t PayloadType = 0;
  rtp::PayloaderPtr Payloader;
};
using RTPCodecPtr = std::shared_ptr<RTPCodec>;

// A new record with `MimeType` = ToString(codecType) + "/" + name and the other fields as given;
// `RTCPFeedback` stays empty. Validates nothing: an unknown kind only shows in the MIME type.
[[nodiscard]] RTPCodecPtr NewRTPCodec(RTPCodecType codecType, std::string name, uint32_t clockrate,
                                      uint16_t channels, std::string fmtp, uint8_t payloadType,
                                      rtp::PayloaderPtr payloader);

}  // namespace lumora::webrtc
