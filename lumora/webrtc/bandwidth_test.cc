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

TEST(KnownLimit, HighLossOrARembBelowWhatIsSentLimitsNothingElseDoes) {
  struct Case {
    const char* name;
    BandwidthEstimate e;
    int64_t want;
  } cases[] = {
      {"no feedback", {.BitRate = 1'000'000}, INT64_MAX},
      // A few percent lost at random is repaired, not a sign of a full path.
      {"2% lost", {.BitRate = 600'000, .Loss = 0.02, .Sent = 700'000}, INT64_MAX},
      {"9% lost", {.BitRate = 600'000, .Loss = 0.09, .Sent = 700'000}, INT64_MAX},
      {"9% lost, a REMB under what is sent",
       {.BitRate = 600'000, .Remb = 600'000, .Loss = 0.09, .Sent = 700'000},
       600'000},
      {"11% lost", {.BitRate = 1'000'000, .Loss = 0.11, .Sent = 700'000}, 623'000},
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

// Reports about one source as a receiver sends them, `every` packets apart, `period` apart, with
// the packets lost at random at `loss` (a fixed seed); the estimate after `seconds`.
int64_t AfterReports(double loss, int every, Clock::duration period, int seconds) {
  BandwidthEstimator e = Sending(1'000'000);
  uint32_t seq = 1000;
  int32_t lost = 0;
  uint64_t state = 12345;
  const auto lose = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53) < loss;
  };
  const Reception first{7, 0, seq};
  e.OnReports(std::span(&first, 1), t0 + 1s);
  for (Clock::time_point t = t0 + 1s + period; t <= t0 + 1s + std::chrono::seconds(seconds);
       t += period) {
    for (int i = 0; i < every; ++i) lost += lose() ? 1 : 0;
    seq += static_cast<uint32_t>(every);
    e.OnSent(static_cast<uint64_t>(1'000'000 / 8 * std::chrono::duration<double>(t - t0).count()),
             t);
    const Reception r{7, lost, seq};
    e.OnReports(std::span(&r, 1), t);
  }
  return e.Current(t0 + 1s + std::chrono::seconds(seconds)).LossBased;
}

TEST(BandwidthEstimator, LossIsCountedOverIntervalsNotSingleReports) {
  // 100 packets a second, a report every 8 of them (as often as a receiver sends NACKs): single
  // reports say 0%, 12.5% or 25%, which cut the estimate to nothing; counted over intervals,
  // 3% and 5% random loss never cut it (it holds, or grows in an interval that lost less than 2%),
  // and 20% still cuts it.
  struct Case {
    const char* name;
    double loss;
    int64_t atLeast, atMost;
  } cases[] = {
      {"3% at random", 0.03, 1'000'000, 1'510'000},
      {"5% at random", 0.05, 1'000'000, 1'510'000},
      {"20% cuts", 0.20, 100'000, 300'000},
      {"clean grows to 1.5 times what is sent", 0.0, 1'450'000, 1'510'000},
  };
  for (const Case& c : cases) {
    const int64_t got = AfterReports(c.loss, 8, 80ms, 20);
    EXPECT_GE(got, c.atLeast) << c.name;
    EXPECT_LE(got, c.atMost) << c.name;
  }
}

TEST(BandwidthEstimator, ReportsOfSeveralSourcesAddUpOverIntervalsAndARestartIsNoLoss) {
  BandwidthEstimator e = Sending(1'000'000);
  const Reception start[] = {{1, 0, 100}, {2, 5, 70'000}};
  e.OnReports(start, t0 + 1s);
  // Source 1: 100 packets, 30 lost; source 2: 100 packets, none lost: 15% of the whole.
  const Reception later[] = {{1, 30, 200}, {2, 5, 70'100}};
  e.OnReports(later, t0 + 2s);
  EXPECT_DOUBLE_EQ(e.Current(t0 + 2s).Loss, 0.15);
  // A source whose sequence goes back (it started again) or leaps counts from there, not as loss;
  // a negative total (duplicates) is taken as it is.
  const Reception restart[] = {{1, 0, 10}, {2, -3, 40'000}};
  e.OnReports(restart, t0 + 3s + 100ms);
  const Reception after[] = {{1, 1, 110}, {2, -2, 40'100}};
  e.OnReports(after, t0 + 4s + 200ms);
  EXPECT_DOUBLE_EQ(e.Current(t0 + 4s + 200ms).Loss, 0.01);
  // Half of 60 packets lost ends the interval at once; a fifth of them does not.
  const Reception heavy[] = {{1, 31, 170}};
  e.OnReports(heavy, t0 + 4s + 500ms);
  EXPECT_DOUBLE_EQ(e.Current(t0 + 4s + 500ms).Loss, 0.5);
  const Reception light[] = {{1, 41, 220}};
  e.OnReports(light, t0 + 4s + 700ms);
  EXPECT_DOUBLE_EQ(e.Current(t0 + 4s + 700ms).Loss, 0.5);
  const Reception rest[] = {{1, 41, 270}};
  e.OnReports(rest, t0 + 5s + 600ms);
  EXPECT_DOUBLE_EQ(e.Current(t0 + 5s + 600ms).Loss, 0.1);
  // Fewer than 100 packets in a second wait for more time.
  const Reception few[] = {{1, 51, 320}};
  e.OnReports(few, t0 + 6s + 700ms);
  EXPECT_DOUBLE_EQ(e.Current(t0 + 6s + 700ms).Loss, 0.1);
  const Reception slow[] = {{1, 51, 320}};
  e.OnReports(slow, t0 + 8s + 600ms);
  EXPECT_DOUBLE_EQ(e.Current(t0 + 8s + 600ms).Loss, 0.2);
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

TEST(ReadFeedback, TakesTheReportsAboutOurSourcesAndARemb) {
  rtp::ReceiverReport rr{1,
                         {{.SSRC = 99, .TotalLost = 9, .LastSequence = 5},
                          {.SSRC = 42, .TotalLost = 0xfffffe, .LastSequence = 70'000},
                          {.SSRC = 42, .TotalLost = 1, .LastSequence = 1}}};
  rtp::RTCPOther remb{rtp::kRTCPPayloadFeedback, 15, Remb(3, 62'500)};
  Expected<std::vector<uint8_t>> bytes = rtp::MarshalRTCP({rr, remb});
  ASSERT_TRUE(bytes);
  const uint32_t ours[] = {7, 42};
  Feedback f = ReadFeedback(*bytes, ours);
  ASSERT_EQ(f.Reports.size(), 1u) << "the first block about 42, not the one about 99";
  EXPECT_EQ(f.Reports[0].SSRC, 42u);
  EXPECT_EQ(f.Reports[0].TotalLost, -2) << "24 bits, signed";
  EXPECT_EQ(f.Reports[0].LastSequence, 70'000u);
  ASSERT_TRUE(f.Remb);
  EXPECT_EQ(*f.Remb, 500'000);

  // Another source's report, other feedback, a huge exponent, bytes that do not parse.
  const uint32_t others[] = {5};
  EXPECT_TRUE(ReadFeedback(*bytes, others).Reports.empty());
  rtp::RTCPOther app{
      rtp::kRTCPPayloadFeedback, 15, {0, 0, 0, 1, 0, 0, 0, 0, 'N', 'O', 'P', 'E', 0, 0, 0, 0}};
  rtp::RTCPOther huge{rtp::kRTCPPayloadFeedback, 15, Remb(63, 0x3ffff)};
  Expected<std::vector<uint8_t>> more = rtp::MarshalRTCP({app, huge});
  ASSERT_TRUE(more);
  ASSERT_TRUE(ReadFeedback(*more, ours).Remb);
  EXPECT_EQ(*ReadFeedback(*more, ours).Remb, INT64_MAX);
  std::vector<uint8_t> cut(bytes->begin(), bytes->end() - 4);
  Feedback none = ReadFeedback(cut, ours);
  EXPECT_TRUE(none.Reports.empty());
  EXPECT_FALSE(none.Remb);
}

}  // namespace
}  // namespace lumora::webrtc
