#include "lumora/webrtc/fanout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "lumora/webrtc/memory.h"

namespace lumora::webrtc {
namespace {

// An Annex B unit: a key frame (SPS, PPS, IDR slice) or a delta frame (non-IDR slice), with a tag.
Sample Unit(bool key, uint8_t tag) {
  // The low five bits of each header give the unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65 is
  // 5 (IDR) and 0x41 is 1. The IDR slice comes third, so the search has to go past two other start
  // codes.
  if (key) return {{0, 0, 0, 1, 0x67, tag, 0, 0, 1, 0x68, tag, 0, 0, 1, 0x65, tag}, 3000};
  return {{0, 0, 0, 1, 0x41, tag}, 3000};
}

std::shared_ptr<MemoryTrack> Receiver() {
  return std::make_shared<MemoryTrack>(102, 1, "viewer", "video/H264");
}

TEST(IsH264KeyFrame, FindsAnIDRSliceBehindAnyStartCode) {
  EXPECT_TRUE(IsH264KeyFrame(Unit(true, 1).Data));
  EXPECT_FALSE(IsH264KeyFrame(Unit(false, 1).Data));
  // Four bytes are the shortest unit that can match: a three-byte start code and one header byte.
  const std::vector<uint8_t> shortCode{0, 0, 1, 0x65};
  EXPECT_TRUE(IsH264KeyFrame(shortCode));
  // These are no bytes at all, a start code without a header, and a header without a start code.
  for (const std::vector<uint8_t>& none :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 0, 1}, std::vector<uint8_t>{0x65}}) {
    EXPECT_FALSE(IsH264KeyFrame(none));
  }
}

TEST(Fanout, ReceiversJoinAtAKeyFrameAskForOneAndFailedOnesAreDropped) {
  auto fanout = std::make_shared<Fanout>(std::vector<RTPCodecPtr>{});
  Expected<TrackPtr> in = fanout->NewTrack(102, 7, "camera", "video/H264");
  ASSERT_TRUE(in);
  EXPECT_FALSE((*in)->WriteSample(Unit(false, 0))) << "nobody receives: still no error";
  EXPECT_FALSE((*in)->TakeKeyFrameRequest());

  auto a = Receiver();
  fanout->Add(a);
  EXPECT_TRUE((*in)->TakeKeyFrameRequest()) << "a receiver that joins asks for a key frame";
  EXPECT_FALSE((*in)->TakeKeyFrameRequest()) << "once";
  EXPECT_FALSE((*in)->WriteSample(Unit(false, 1)));
  EXPECT_FALSE((*in)->WriteSample(Unit(true, 2)));
  EXPECT_FALSE((*in)->WriteSample(Unit(false, 3)));
  ASSERT_EQ(a->Samples().size(), 2u) << "nothing before the first key frame";
  EXPECT_EQ(a->Samples()[0].Data, Unit(true, 2).Data);
  EXPECT_EQ(a->Samples()[0].Samples, 3000u);

  auto b = Receiver();
  fanout->Add(b);
  // The join of `b` and this request are both pending, and the one take that follows clears both.
  // Otherwise the last check of this group would find one left over.
  a->RequestKeyFrame();
  EXPECT_TRUE((*in)->TakeKeyFrameRequest());
  b->RequestKeyFrame();
  EXPECT_TRUE((*in)->TakeKeyFrameRequest()) << "a receiver's own request (PLI)";
  EXPECT_FALSE((*in)->TakeKeyFrameRequest());
  EXPECT_FALSE((*in)->WriteSample(Unit(false, 4)));
  EXPECT_EQ(a->Samples().size(), 3u);
  EXPECT_TRUE(b->Samples().empty());

  a->FailWrites(NewError("gone"));
  // One write does two things: `a` fails and is dropped, while `b`, which was still waiting,
  // starts with this key frame.
  EXPECT_FALSE((*in)->WriteSample(Unit(true, 5)));
  EXPECT_EQ(fanout->Receivers(), 1u) << "the failed receiver is dropped";
  EXPECT_EQ(b->Samples().size(), 1u);
  fanout->Remove(b);
  EXPECT_EQ(fanout->Receivers(), 0u);
  EXPECT_FALSE((*in)->WriteSample(Unit(true, 6)));
  EXPECT_EQ(b->Samples().size(), 1u);
  // The tags 0 to 6 make seven writes. The first and the last, written while there was no
  // receiver, count as well.
  EXPECT_EQ(fanout->Samples(), 7u);
}

// Audio has no key frames: a receiver of an audio track gets the very next sample, whatever its
// bytes (here the bytes of a delta frame, and of an IDR slice).
TEST(Fanout, AudioReceiversStartAtTheNextSample) {
  auto fanout = std::make_shared<Fanout>(std::vector<RTPCodecPtr>{});
  Expected<TrackPtr> in = fanout->NewTrack(111, 7, "microphone", "audio/opus");
  ASSERT_TRUE(in);
  auto a = std::make_shared<MemoryTrack>(111, 1, "viewer", "audio/opus");
  fanout->Add(a);
  // In the video test these same bytes were withheld from a new receiver; here the audio label
  // lets them through.
  EXPECT_FALSE((*in)->WriteSample(Unit(false, 1)));
  EXPECT_FALSE((*in)->WriteSample(Unit(true, 2)));
  ASSERT_EQ(a->Samples().size(), 2u);
  EXPECT_EQ(a->Samples()[0].Data, Unit(false, 1).Data);
}

// A clock that moves only when told.
struct FakeClock {
  std::shared_ptr<base::MonoTime> t = std::make_shared<base::MonoTime>();
  base::MonoClock clock() const {
    return [t = t] { return *t; };
  }
  void advance(std::chrono::milliseconds d) const { *t += d; }
};

using namespace std::chrono_literals;

TEST(Fanout, JoinersAndFirstLossesAreServedAtOnceLaterRequestsOncePerInterval) {
  FakeClock clock;
  auto fanout = std::make_shared<Fanout>(std::vector<RTPCodecPtr>{}, clock.clock());
  TrackPtr in = *fanout->NewTrack(102, 7, "camera", "video/H264");
  auto a = Receiver();
  fanout->Add(a);
  EXPECT_TRUE(in->TakeKeyFrameRequest()) << "a joiner's key frame";
  EXPECT_FALSE(in->WriteSample(Unit(true, 1)));

  clock.advance(50ms);
  a->RequestKeyFrame();
  EXPECT_TRUE(in->TakeKeyFrameRequest()) << "a's first loss, inside the interval all the same";
  EXPECT_FALSE(in->WriteSample(Unit(true, 2)));

  clock.advance(50ms);
  auto b = Receiver();
  fanout->Add(b);
  EXPECT_TRUE(in->TakeKeyFrameRequest()) << "a joiner is never held back";
  EXPECT_FALSE(in->WriteSample(Unit(true, 3)));

  clock.advance(50ms);
  b->RequestKeyFrame();
  EXPECT_TRUE(in->TakeKeyFrameRequest()) << "b's first loss";
  EXPECT_FALSE(in->WriteSample(Unit(false, 4)));

  // From now on one forced key frame per interval; a request inside it waits, and is not lost.
  clock.advance(50ms);
  a->RequestKeyFrame();
  EXPECT_FALSE(in->TakeKeyFrameRequest());
  clock.advance(Fanout::kRepairInterval - 60ms);
  EXPECT_FALSE(in->TakeKeyFrameRequest());
  clock.advance(10ms);
  EXPECT_TRUE(in->TakeKeyFrameRequest()) << "served when the interval ends";
  EXPECT_FALSE(in->TakeKeyFrameRequest()) << "once";
  EXPECT_FALSE(in->WriteSample(Unit(true, 5)));

  // A key frame that goes out anyway (the encoder's periodic one) serves a request kept.
  clock.advance(100ms);
  b->RequestKeyFrame();
  EXPECT_FALSE(in->TakeKeyFrameRequest());
  EXPECT_FALSE(in->WriteSample(Unit(true, 6)));
  clock.advance(Fanout::kRepairInterval);
  EXPECT_FALSE(in->TakeKeyFrameRequest());
  EXPECT_EQ(b->Samples().size(), 4u);
}

TEST(Fanout, AReceiverThatKeepsAskingBacksOffAndStartsAfreshOnceQuiet) {
  FakeClock clock;
  auto fanout = std::make_shared<Fanout>(std::vector<RTPCodecPtr>{}, clock.clock());
  TrackPtr in = *fanout->NewTrack(102, 7, "camera", "video/H264");
  auto a = Receiver();
  fanout->Add(a);
  ASSERT_TRUE(in->TakeKeyFrameRequest());
  ASSERT_FALSE(in->WriteSample(Unit(true, 0)));
  // a asks at every frame (10 ms apart here); the times of the key frames forced for it.
  const auto forcedAt = [&](std::chrono::milliseconds until) {
    std::vector<std::chrono::milliseconds> at;
    for (std::chrono::milliseconds t{0}; t < until; t += 10ms) {
      a->RequestKeyFrame();
      const bool key = in->TakeKeyFrameRequest();
      if (key) at.push_back(t);
      EXPECT_FALSE(in->WriteSample(Unit(key, 1)));
      clock.advance(10ms);
    }
    return at;
  };
  using ms = std::chrono::milliseconds;
  const std::vector<ms> first = forcedAt(14s);
  EXPECT_EQ(first, (std::vector<ms>{0ms, 400ms, 1200ms, 2800ms, 6000ms, 9200ms, 12400ms}));

  clock.advance(Fanout::kMaxBackoff);
  const std::vector<ms> again = forcedAt(1300ms);
  EXPECT_EQ(again, (std::vector<ms>{0ms, 400ms, 1200ms})) << "quiet for long: afresh";
}

// What a viewer on a clean link receives while another keeps losing: 30 s at 30 frames a second
// with a key frame at least every 60 frames, as the encoder makes them (a forced key frame starts
// the count again), the lossy viewer asking at every frame it gets.
TEST(Fanout, ALossyReceiverDoesNotMultiplyTheKeyFramesOfTheOthers) {
  const auto keyFramesOfTheCleanOne = [](bool lossy) {
    FakeClock clock;
    auto fanout = std::make_shared<Fanout>(std::vector<RTPCodecPtr>{}, clock.clock());
    TrackPtr in = *fanout->NewTrack(102, 7, "camera", "video/H264");
    auto clean = Receiver();
    auto lossyOne = Receiver();
    fanout->Add(clean);
    fanout->Add(lossyOne);
    int sinceKey = 60;
    for (int frame = 0; frame < 900; ++frame) {
      if (lossy) lossyOne->RequestKeyFrame();
      const bool key = in->TakeKeyFrameRequest() || sinceKey >= 60;
      sinceKey = key ? 1 : sinceKey + 1;
      EXPECT_FALSE(in->WriteSample(Unit(key, 0)));
      clock.advance(33ms);
    }
    size_t keys = 0;
    for (const Sample& s : clean->Samples()) keys += IsH264KeyFrame(s.Data) ? 1 : 0;
    return keys;
  };
  const size_t alone = keyFramesOfTheCleanOne(false);
  const size_t beside = keyFramesOfTheCleanOne(true);
  EXPECT_EQ(alone, 15u);
  EXPECT_GT(beside, alone) << "the lossy one is still served";
  EXPECT_LE(beside, 2 * alone);
}

}  // namespace
}  // namespace lumora::webrtc
