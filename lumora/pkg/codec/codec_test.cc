/*
 * Checks the H.264 descriptor field by field, and that separate calls give distinct records with
 * equal contents.
 */
#include "lumora/pkg/codec/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "lumora/rtp/codecs/h264.h"

namespace lumora::codec {
namespace {

TEST(NewRTPH264CodecTest, Describes90kHzH264) {
  RTPCodecPtr c = NewRTPH264Codec(90000);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->MimeType, "video/H264");
  EXPECT_EQ(c->Name, "H264");
  EXPECT_EQ(c->ClockRate, 90000u);
  EXPECT_EQ(c->Channels, 0);
  EXPECT_EQ(c->SDPFmtpLine,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f");
  EXPECT_EQ(c->SDPFmtpLine.size(), 70u);
  EXPECT_EQ(c->PayloadType, 102);
  EXPECT_EQ(c->PayloadType, DefaultPayloadTypeH264);
  EXPECT_EQ(c->Type, webrtc::RTPCodecTypeVideo);
  EXPECT_TRUE(c->RTCPFeedback.empty());
  // The payloader is held through a base pointer, so the cast is what shows its concrete type.
  EXPECT_NE(dynamic_cast<rtp::codecs::H264Payloader*>(c->Payloader.get()), nullptr);

  // The stack sees the same record through its own type.
  std::shared_ptr<const webrtc::RTPCodec> record = c;
  EXPECT_EQ(record->Name, "H264");
}

TEST(NewRTPH264CodecTest, EveryCallMakesANewEqualRecord) {
  RTPCodecPtr a = NewRTPH264Codec(90000);
  RTPCodecPtr b = NewRTPH264Codec(90000);
  // Compares pointers, so it proves two objects and says nothing about their contents.
  EXPECT_NE(a, b);
  // Comparing through the capability base covers only what that base holds, so the other fields
  // are compared one by one.
  EXPECT_EQ(static_cast<const webrtc::RTPCodecCapability&>(*a),
            static_cast<const webrtc::RTPCodecCapability&>(*b));
  EXPECT_EQ(a->Name, b->Name);
  EXPECT_EQ(a->PayloadType, b->PayloadType);
  EXPECT_EQ(a->Type, b->Type);
  // A second rate shows that the argument is passed through and not fixed at 90000.
  EXPECT_EQ(NewRTPH264Codec(48000)->ClockRate, 48000u);
}

}  // namespace
}  // namespace lumora::codec
