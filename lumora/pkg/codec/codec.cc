/*
 * Builds the shared, read-only RTP descriptors for H.264 and Opus, and works out how much input
 * time one encoded unit covers. Each descriptor starts as a mutable stack record and is moved into
 * a const one, so its holders cannot alter what they share.
 */
#include "lumora/pkg/codec/codec.h"

#include "lumora/rtp/codecs/h264.h"
#include "lumora/rtp/codecs/opus.h"

namespace lumora::codec {

RTPCodecPtr NewRTPH264Codec(uint32_t clockrate, std::string fmtp) {
  webrtc::RTPCodecPtr record =
      webrtc::NewRTPCodec(webrtc::RTPCodecTypeVideo, NameH264, clockrate, 0, std::move(fmtp),
                          DefaultPayloadTypeH264, std::make_shared<rtp::codecs::H264Payloader>());
  return std::make_shared<const RTPCodec>(std::move(*record));
}

RTPCodecPtr NewRTPOpusCodec(uint32_t clockrate, uint16_t channels) {
  webrtc::RTPCodecPtr record =
      webrtc::NewRTPCodec(webrtc::RTPCodecTypeAudio, "opus", clockrate, channels, kOpusFmtpLine,
                          DefaultPayloadTypeOpus, std::make_shared<rtp::codecs::OpusPayloader>());
  return std::make_shared<const RTPCodec>(std::move(*record));
}

std::chrono::nanoseconds UnitDurationOr(const ReadCloserPtr& encoder,
                                        std::chrono::nanoseconds chunk) {
  // The cast goes sideways between two unrelated interfaces, so it succeeds only if the encoder
  // object implements both. A null `encoder` also ends in `chunk`.
  if (auto fixed = std::dynamic_pointer_cast<const FixedDurationEncoder>(encoder)) {
    return fixed->UnitDuration();
  }
  return chunk;
}

}  // namespace lumora::codec
