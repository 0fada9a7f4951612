#include "lumora/webrtc/bandwidth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lumora/rtp/rtcp.h"

namespace lumora::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = BandwidthEstimator::Clock;

const Clock::time_point t0 = Clock::time_point() + 1000s;

// An estimator that has seen `sent` bit/s go out for a second.
BandwidthEstimator Sending(int64_t sent, BandwidthLimits limits = {}) {
  BandwidthEstimator e(limits, t0);
  e.OnSent(0, t0);
  e.OnSent(static_cast<uint64_t>(sent / 8), t0 + 1s);
  return e;
}

TEST(BandwidthEstimator, LossCutsFromTheRateSentHoldsInTheMiddleAndGrowsWhenClean) {
  struct Case {
    const char* name;
    int64_t sent;
    double loss;
    int64_t want;  // the estimate after one report at t0 + 2 s, starting from 1 Mbit/s
  } cases[] = {
      {"20% loss cuts by a tenth", 1'000'000, 0.20, 900'000},
      {"50% loss cuts by a quarter", 1'000'000, 0.50, 750'000},
      {"the cut starts from what was sent, not the higher estimate", 600'000, 0.20, 540'000},
      {"5% holds", 1'000'000, 0.05, 1'000'000},
      {"clean: 8% a second", 1'000'000, 0.0, 1'080'000},
      {"clean growth stops at 1.5 times what was sent", 700'000, 0.0, 1'050'000},
      {"an estimate above 1.5 times the rate sent is not cut for that", 300'000, 0.0, 1'000'000},
      {"a fraction above 1 counts as all lost", 1'000'000, 7.0, 500'000},
  };
  for (const Case& c : cases) {
    BandwidthEstimator e = Sending(c.sent);
    e.OnLoss(c.loss, t0 + 2s);
    EXPECT_EQ(e.Current(t0 + 2s).BitRate, c.want) << c.name;
  }
}

TEST(BandwidthEstimator, CutsAtMostEvery300MsAndStaysWithinTheLimits) {
  BandwidthEstimator e = Sending(1'000'000, {.Min = 200'000, .Start = 1'000'000, .Max = 1'200'000});
  e.OnLoss(0.5, t0 + 2s);
  e.OnLoss(0.5, t0 + 2s + 100ms);
  EXPECT_EQ(e.Current(t0 + 2s + 100ms).BitRate, 750'000) << "a second report 100 ms later";
  e.OnLoss(0.5, t0 + 2s + 300ms);
  EXPECT_EQ(e.Current(t0 + 3s).BitRate, 562'500);
  for (int i = 1; i <= 20; ++i) e.OnLoss(0.9, t0 + 3s + i * 400ms);
  EXPECT_EQ(e.Current(t0 + 20s).BitRate, 200'000) << "never below Min";
  // Clean reports a second apart, while 1 Mbit/s is sent: up to Max, never past it.
  for (int i = 1; i <= 40; ++i) {
    e.OnSent(static_cast<uint64_t>(1'000'000 / 8 * (1 + i)), t0 + 20s + i * 1s);
    e.OnLoss(0, t0 + 20s + i * 1s);
  }
  EXPECT_EQ(e.Current(t0 + 60s).BitRate, 1'200'000);
}

TEST(BandwidthEstimator, ARembCapsTheEstimateWhileItIsFresh) {
  BandwidthEstimator e = Sending(1'000'000);
  e.OnRemb(400'000, t0 + 2s);
  BandwidthEstimate now = e.Current(t0 + 2s);
  EXPECT_EQ(now.BitRate, 400'000);
  EXPECT_EQ(now.LossBased, 1'000'000) << "loss saw nothing";
  EXPECT_EQ(now.Remb, 400'000);
  EXPECT_EQ(e.Current(t0 + 7s).BitRate, 400'000);
  EXPECT_EQ(e.Current(t0 + 7s + 1ms).BitRate, 1'000'000) << "a REMB older than 5 s";
  // A REMB above the loss-based estimate does not raise it.
  e.OnRemb(5'000'000, t0 + 8s);
  EXPECT_EQ(e.Current(t0 + 8s).BitRate, 1'000'000);
  // Nor does a REMB of nothing go below the floor.
  e.OnRemb(0, t0 + 9s);
  EXPECT_EQ(e.Current(t0 + 9s).BitRate, BandwidthLimits{}.Min);
}

TEST(KnownLimit, LossOrARembBelowWhatIsSentLimitsNothingElseDoes) {
  struct Case {
    const char* name;
    BandwidthEstimate e;
    int64_t want;
  } cases[] = {
      {"no feedback", {.BitRate = 1'000'000}, INT64_MAX},
      {"2% lost", {.BitRate = 600'000, .Loss = 0.02, .Sent = 700'000}, 600'000},
      {"half lost: what got through",
       {.BitRate = 750'000, .Loss = 0.5, .Sent = 1'000'000},
       500'000},
      {"lost, after a cut below it", {.BitRate = 300'000, .Loss = 0.2, .Sent = 1'000'000}, 300'000},
      {"clean", {.BitRate = 375'000, .Loss = 0.01, .Sent = 250'000}, INT64_MAX},
      {"a REMB under what is sent",
       {.BitRate = 300'000, .Remb = 300'000, .Sent = 500'000},
       300'000},
      {"a REMB just under 1.25 times it",
       {.BitRate = 300'000, .Remb = 312'000, .Sent = 250'000},
       312'000},
      {"a REMB at its receiver's ceiling",
       {.BitRate = 375'000, .Remb = 375'000, .Sent = 250'000},
       INT64_MAX},
      {"a REMB before anything is sent", {.BitRate = 200'000, .Remb = 200'000}, 200'000},
  };
  for (const Case& c : cases) EXPECT_EQ(KnownLimit(c.e), c.want) << c.name;
}

std::vector<uint8_t> Remb(uint8_t exp, uint32_t mantissa) {
  return {0,
          0,
          0,
          1,  // sender
          0,
          0,
          0,
          0,  // media source: none
          'R',
          'E',
          'M',
          'B',
          1,
          static_cast<uint8_t>(exp << 2 | (mantissa >> 16 & 3)),
          static_cast<uint8_t>(mantissa >> 8),
          static_cast<uint8_t>(mantissa),
          0,
          0,
          0,
          42};
}

TEST(ReadFeedback, TakesTheLossOfOurSourcesAndARemb) {
  rtp::ReceiverReport rr{1, {{.SSRC = 99, .FractionLost = 200}, {.SSRC = 42, .FractionLost = 64}}};
  rtp::RTCPOther remb{rtp::kRTCPPayloadFeedback, 15, Remb(3, 62'500)};
  Expected<std::vector<uint8_t>> bytes = rtp::MarshalRTCP({rr, remb});
  ASSERT_TRUE(bytes);
  const uint32_t ours[] = {7, 42};
  Feedback f = ReadFeedback(*bytes, ours);
  ASSERT_TRUE(f.Loss);
  EXPECT_DOUBLE_EQ(*f.Loss, 0.25) << "the block about 42, not the one about 99";
  ASSERT_TRUE(f.Remb);
  EXPECT_EQ(*f.Remb, 500'000);

  // Another source's report, other feedback, a huge exponent, bytes that do not parse.
  const uint32_t others[] = {5};
  EXPECT_FALSE(ReadFeedback(*bytes, others).Loss);
  rtp::RTCPOther app{
      rtp::kRTCPPayloadFeedback, 15, {0, 0, 0, 1, 0, 0, 0, 0, 'N', 'O', 'P', 'E', 0, 0, 0, 0}};
  rtp::RTCPOther huge{rtp::kRTCPPayloadFeedback, 15, Remb(63, 0x3ffff)};
  Expected<std::vector<uint8_t>> more = rtp::MarshalRTCP({app, huge});
  ASSERT_TRUE(more);
  ASSERT_TRUE(ReadFeedback(*more, ours).Remb);
  EXPECT_EQ(*ReadFeedback(*more, ours).Remb, INT64_MAX);
  std::vector<uint8_t> cut(bytes->begin(), bytes->end() - 4);
  Feedback none = ReadFeedback(cut, ours);
  EXPECT_FALSE(none.Loss);
  EXPECT_FALSE(none.Remb);
}

}  // namespace
}  // namespace lumora::webrtc
