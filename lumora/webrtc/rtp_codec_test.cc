/*
 * Checks the texts of known and unknown media kinds, and that a new codec record holds each
 * argument in its proper field.
 */
#include "lumora/webrtc/rtp_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace lumora::webrtc {
namespace {

TEST(RTPCodecTypeTest, Texts) {
  struct Case {
    int value;
    std::string text;
  };
  // Values on both sides of the valid range 1 to 2, including zero and a negative one, must fall
  // back to the same text.
  const Case cases[] = {
      {1, "audio"}, {2, "video"}, {0, "unknown"}, {3, "unknown"}, {-1, "unknown"}};
  for (const Case& c : cases) {
    EXPECT_EQ(ToString(static_cast<RTPCodecType>(c.value)), c.text) << c.value;
  }
  EXPECT_EQ(ErrUnknownType.message(), "unknown");
}

TEST(NewRTPCodecTest, FillsEveryFieldAndTheMimeType) {
  // Only the object's identity matters here: the record must hold this very payloader, and nothing
  // calls it.
  class NullPayloader final : public rtp::Payloader {
    std::vector<std::vector<uint8_t>> Payload(int, std::span<const uint8_t>) override { return {}; }
  };
  auto payloader = std::make_shared<NullPayloader>();
  RTPCodecPtr c = NewRTPCodec(RTPCodecTypeAudio, "opus", 48000, 2, "minptime=10", 111, payloader);
  EXPECT_EQ(c->MimeType, "audio/opus");
  EXPECT_EQ(c->ClockRate, 48000u);
  EXPECT_EQ(c->Channels, 2);
  EXPECT_EQ(c->SDPFmtpLine, "minptime=10");
  EXPECT_TRUE(c->RTCPFeedback.empty());
  EXPECT_EQ(c->Type, RTPCodecTypeAudio);
  EXPECT_EQ(c->Name, "opus");
  EXPECT_EQ(c->PayloadType, 111);
  EXPECT_EQ(c->Payloader, payloader);

  // An unknown kind is not refused: it is stored as given and shows only as the "unknown/" prefix.
  for (int kind : {0, 3}) {
    RTPCodecPtr odd = NewRTPCodec(static_cast<RTPCodecType>(kind), "X", 1, 0, "", 0, nullptr);
    EXPECT_EQ(odd->MimeType, "unknown/X") << kind;
    EXPECT_EQ(odd->Type, static_cast<RTPCodecType>(kind));
  }
}

}  // namespace
}  // namespace lumora::webrtc
