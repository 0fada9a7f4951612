/*
 * Checks the in-memory connection and track on their own: codec filtering, recorded arguments, and
 * samples passed between threads. Failures are switched on midway through a test, so it also shows
 * that what was recorded earlier survives them.
 */
#include "lumora/webrtc/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace lumora::webrtc {
namespace {

using std::chrono_literals::operator""ms;

TEST(MemoryPeerConnectionTest, ServesCodecsOfOneKindInRegistrationOrder) {
  RTPCodecPtr vp8 = NewRTPCodec(RTPCodecTypeVideo, "VP8", 90000, 0, "", 96, nullptr);
  RTPCodecPtr opus = NewRTPCodec(RTPCodecTypeAudio, "opus", 48000, 2, "", 111, nullptr);
  RTPCodecPtr h264 = NewRTPCodec(RTPCodecTypeVideo, "H264", 90000, 0, "", 102, nullptr);
  // The null entry must be skipped without disturbing the order of the others.
  MemoryPeerConnection pc({vp8, opus, nullptr, h264});
  EXPECT_EQ(pc.GetRegisteredRTPCodecs(RTPCodecTypeVideo), (std::vector<RTPCodecPtr>{vp8, h264}));
  EXPECT_EQ(pc.GetRegisteredRTPCodecs(RTPCodecTypeAudio), (std::vector<RTPCodecPtr>{opus}));
  EXPECT_TRUE(pc.GetRegisteredRTPCodecs(static_cast<RTPCodecType>(7)).empty());
}

TEST(MemoryPeerConnectionTest, NewTrackRecordsItsArgumentsOrFailsOnRequest) {
  MemoryPeerConnection pc({});
  Expected<TrackPtr> t = pc.NewTrack(102, 0xdeadbeef, "cam0", "video/H264");
  ASSERT_TRUE(t);
  ASSERT_EQ(pc.Tracks().size(), 1u);
  // `Tracks` returns a temporary vector, but the connection still owns the track, so the reference
  // stays valid.
  const MemoryTrack& mt = *pc.Tracks()[0];
  EXPECT_EQ(mt.PayloadType, 102);
  EXPECT_EQ(mt.SSRC, 0xdeadbeefu);
  EXPECT_EQ(mt.ID, "cam0");
  EXPECT_EQ(mt.Label, "video/H264");

  pc.FailNewTrack(NewError("no more tracks"));
  Expected<TrackPtr> failed = pc.NewTrack(102, 1, "cam0", "video/H264");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no more tracks");
  EXPECT_EQ(pc.Tracks().size(), 1u);
}

TEST(MemoryTrackTest, RecordsSamplesAcrossThreadsUntilToldToFail) {
  MemoryTrack t(102, 1, "id", "label");
  std::thread writer([&] {
    // An Error tests true when it holds a failure, hence EXPECT_FALSE. Sample 2 carries the bytes
    // {2, 2} and the duration 3002.
    for (uint8_t i = 0; i < 3; ++i) EXPECT_FALSE(t.WriteSample({{i, i}, 3000u + i}));
  });
  EXPECT_TRUE(t.WaitForSamples(3, 5000ms));
  writer.join();
  std::vector<Sample> got = t.Samples();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Data, (std::vector<uint8_t>{2, 2}));
  EXPECT_EQ(got[2].Samples, 3002u);

  t.FailWrites(NewError("closed"));
  EXPECT_EQ(t.WriteSample({{9}, 1}).message(), "closed");
  EXPECT_EQ(t.Samples().size(), 3u);
  // Three stored writes and one refused.
  EXPECT_EQ(t.Writes(), 4u);
  // The refused write added no sample, so the wait for a fourth runs out.
  EXPECT_FALSE(t.WaitForSamples(4, 1ms));
}

}  // namespace
}  // namespace lumora::webrtc
