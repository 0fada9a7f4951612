/*
 * Builds codec records and gives the text for a media kind, which is also the first half of each
 * record's MIME type.
 */
#include "lumora/webrtc/rtp_codec.h"

#include <utility>

namespace lumora::webrtc {

std::string_view ToString(RTPCodecType t) {
  switch (t) {
    case RTPCodecTypeAudio:
      return "audio";
    case RTPCodecTypeVideo:
      return "video";
  }
  // Reached by values outside the enumerators, which a cast can produce.
  return ErrUnknownType.message();
}

RTPCodecPtr NewRTPCodec(RTPCodecType codecType, std::string name, uint32_t clockrate,
                        uint16_t channels, std::string fmtp, uint8_t payloadType,
                        rtp::PayloaderPtr payloader) {
  auto codec = std::make_shared<RTPCodec>();
  // Must come before `name` is moved from below, or the MIME type could lose its codec name.
  codec->MimeType = std::string(ToString(codecType)) + "/" + name;
  codec->ClockRate = clockrate;
  codec->Channels = channels;
  codec->SDPFmtpLine = std::move(fmtp);
  codec->Type = codecType;
  codec->Name = std::move(name);
  codec->PayloadType = payloadType;
  codec->Payloader = std::move(payloader);
  return codec;
}

}  // namespace lumora::webrtc
