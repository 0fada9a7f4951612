/*
 * Checks how a codec selector chooses among encoder builders, by feeding it fakes and reading back
 * what they recorded. Each test passes builders through the video or audio option, selects by
 * names or by codec records, and looks at the error, encoder and descriptor returned. The payload
 * type marks which builder won, since several may share a name. Fakes hold their encoders weakly,
 * so a selection must stay alive while its encoder is compared.
 */
#include "lumora/codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lumora/fakes_test.h"

namespace lumora {
namespace {

using fakes::FakeAudioBuilder;
using fakes::FakeVideoBuilder;

// The builder is shared because a test reads its counters after handing it to a selector.
std::shared_ptr<FakeVideoBuilder> Video(std::string name, Error err = {}, uint8_t pt = 0) {
  return std::make_shared<FakeVideoBuilder>(std::move(name), std::move(err), pt);
}

TEST(CodecSelectorTest, ChoosesByNameFirstThenBuilderOrder) {
  const Error e1 = NewError("no such profile"), e2 = NewError("bit rate too high");
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<FakeVideoBuilder>> builders;
    std::vector<std::string> names;
    int want;  // index of the chosen builder, -1 for none
    std::string error;
  };
  // Rows make their own builders, so build counts start at zero. In the row with names H264, VP9,
  // H264, one failing builder is tried twice and VP9 adds nothing, which gives the same text
  // twice.
  const Case cases[] = {
      {"the one matching builder", {Video("H264", {}, 1)}, {"H264"}, 0, ""},
      {"names are case-sensitive", {Video("H264")}, {"h264"}, -1, ""},
      {"a later name still matches", {Video("H264")}, {"VP8", "H264"}, 0, ""},
      {"an earlier name wins over builder order",
       {Video("H264", {}, 1), Video("VP8", {}, 2)},
       {"VP8", "H264"},
       1,
       ""},
      {"a failed build does not stop the search",
       {Video("H264", e1, 1), Video("H264", {}, 2)},
       {"H264"},
       1,
       ""},
      {"one failed build is the whole text",
       {Video("H264", e1)},
       {"H264"},
       -1,
       "H264: no such profile"},
      {"failed builds are separated by a blank line; other names add nothing",
       {Video("H264", e1), Video("VP8"), Video("H264", e2)},
       {"H264"},
       -1,
       "H264: no such profile\n\nH264: bit rate too high"},
      {"a builder is tried once per name that matches it",
       {Video("H264", e1)},
       {"H264", "VP9", "H264"},
       -1,
       "H264: no such profile\n\nH264: no such profile"},
      {"no names", {Video("H264")}, {}, -1, ""},
      {"no builders", {}, {"H264"}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the pointers and not the builders, so `c.builders` later shows what the selector did.
    std::vector<codec::VideoEncoderBuilderPtr> list(c.builders.begin(), c.builders.end());
    CodecSelectorPtr s = NewCodecSelector(WithVideoEncoders(list));
    // Compared by identity; the fakes record this reader and, with no `prepare` set, do not read
    // from it.
    video::ReaderPtr reader = video::NewReaderFunc([] { return video::ReadResult{}; });
    prop::Media props = fakes::VideoSetting(640, 480);
    SelectedCodec got = s->selectVideoCodecByNames(reader, props, c.names);
    if (c.want < 0) {
      // The error must be set even where its expected text is empty, as when no builder was tried.
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.message(), c.error);
      EXPECT_EQ(got.encoder, nullptr);
      EXPECT_EQ(got.codec, nullptr);
    } else {
      ASSERT_FALSE(got.err) << got.err.message();
      const FakeVideoBuilder& chosen = *c.builders[c.want];
      ASSERT_EQ(chosen.encoders.size(), 1u);
      EXPECT_EQ(got.encoder, chosen.Encoder(0));
      ASSERT_NE(got.codec, nullptr);
      // RTPCodec() makes a new descriptor on each call, so payload types are compared and not
      // pointers.
      EXPECT_EQ(got.codec->PayloadType, chosen.RTPCodec()->PayloadType);
    }
    // Every attempt got the same reader and properties.
    for (const auto& b : c.builders) {
      for (const auto& r : b->readers) EXPECT_EQ(r.lock(), reader);
      if (b->builds > 0) {
        EXPECT_EQ(b->media, props);
      }
    }
  }
}

TEST(CodecSelectorTest, SelectsByTheNamesOfCodecRecords) {
  auto h264 = Video("H264", {}, 7);
  CodecSelectorPtr s = NewCodecSelector(WithVideoEncoders(h264));
  // The records' own payload types and clock rates play no part.
  webrtc::RTPCodecPtr vp8 =
      webrtc::NewRTPCodec(webrtc::RTPCodecTypeVideo, "VP8", 90000, 0, "", 96, nullptr);
  webrtc::RTPCodecPtr avc =
      webrtc::NewRTPCodec(webrtc::RTPCodecTypeVideo, "H264", 1, 0, "", 120, nullptr);
  // VP8 matches no builder and the null record is passed over, so the third record picks the
  // builder, whose 7 is returned and not the record's 120.
  SelectedCodec got = s->selectVideoCodec(nullptr, {}, {vp8, nullptr, avc});
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.codec->PayloadType, 7);
  EXPECT_EQ(h264->builds, 1);

  got = s->selectVideoCodec(nullptr, {}, {vp8});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "");
}

TEST(CodecSelectorTest, OptionsApplyInOrderAndReplaceTheList) {
  // With equal names, a list that grew would try `first` and return payload type 1; a replaced
  // list returns 2.
  auto first = Video("H264", {}, 1), second = Video("H264", {}, 2);
  CodecSelectorPtr s = NewCodecSelector(WithVideoEncoders(first), WithVideoEncoders(second));
  SelectedCodec got = s->selectVideoCodecByNames(nullptr, {}, {"H264"});
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.codec->PayloadType, 2);
  EXPECT_EQ(first->builds, 0);

  // Video builders do not serve audio; without an audio option every audio selection fails with
  // an empty text.
  got = s->selectAudioCodecByNames(nullptr, {}, {"H264"});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "");
}

TEST(CodecSelectorTest, AudioBuildersAreTheirOwnList) {
  auto failing = std::make_shared<FakeAudioBuilder>("opus", NewError("no such rate"));
  auto opus = std::make_shared<FakeAudioBuilder>("opus", Error{}, 111);
  CodecSelectorPtr s = NewCodecSelector(WithAudioEncoders(failing, opus));
  // PCMU matches nothing, `failing` is tried for opus and fails, and the next builder succeeds;
  // the earlier failure must not show in the result.
  SelectedCodec got = s->selectAudioCodecByNames(nullptr, {}, {"PCMU", "opus"});
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.codec->PayloadType, 111);
  EXPECT_EQ(got.encoder, opus->Encoder(0));

  got = s->selectAudioCodec(
      nullptr, {},
      {webrtc::NewRTPCodec(webrtc::RTPCodecTypeAudio, "opus", 48000, 2, "", 111, nullptr)});
  EXPECT_FALSE(got.err);

  s = NewCodecSelector(WithAudioEncoders(failing));
  got = s->selectAudioCodecByNames(nullptr, {}, {"opus"});
  EXPECT_EQ(got.err.message(), "opus: no such rate");
  // The name matches an audio builder, yet video selection must not find it.
  EXPECT_TRUE(s->selectVideoCodecByNames(nullptr, {}, {"opus"}).err);
}

}  // namespace
}  // namespace lumora
