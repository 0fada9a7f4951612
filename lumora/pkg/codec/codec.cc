#include "lumora/pkg/codec/codec.h"

#include "lumora/rtp/codecs/h264.h"

namespace lumora::codec {

RTPCodecPtr NewRTPH264Codec(uint32_t clockrate) {
  webrtc::RTPCodecPtr record =
      webrtc::NewRTPCodec(webrtc::RTPCodecTypeVideo, NameH264, clockrate, 0, kH264FmtpLine,
                          DefaultPayloadTypeH264, std::make_shared<rtp::codecs::H264Payloader>());
  return std::make_shared<const RTPCodec>(std::move(*record));
}

}  // namespace lumora::codec
