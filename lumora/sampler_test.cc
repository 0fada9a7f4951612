/*
 * Checks the samplers' exact tick counts. The video tests step a clock variable by hand, so the
 * elapsed time, and with it the rounding and the wrap at 2^32, does not depend on real time; the
 * audio test needs no clock.
 */
#include "lumora/sampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace lumora {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(VideoSamplerTest, CountsTicksOfTheTimeSinceThePreviousCall) {
  base::MonoTime t{};
  // The lambda captures t by reference, so moving t between calls is what the sampler sees as time
  // passing.
  samplerFunc sample = newVideoSampler(90000, [&] { return t; });
  struct Step {
    nanoseconds advance;
    uint32_t want;
  };
  const Step steps[] = {
      {nanoseconds(33'333'333), 3000},  // 2999.99997
      {nanoseconds(0), 0},
      {nanoseconds(33'300'000), 2997},
      {nanoseconds(5'555), 0},  // 0.49995 ticks
      {nanoseconds(5'556), 1},  // 0.50004
      {std::chrono::seconds(2) + nanoseconds(500'000'000), 225000},
      {std::chrono::hours(14), 241032704},  // 4,536,000,000 ticks, modulo 2^32
  };
  for (const Step& s : steps) {
    // Only this step's advance counts, since the call before it moved the start of the interval.
    t += s.advance;
    EXPECT_EQ(sample(), s.want) << s.advance.count() << " ns";
  }
}

TEST(VideoSamplerTest, FirstCallMeasuresFromCreationAndHalvesRoundAway) {
  base::MonoTime t{};
  // At rate 2 these times give ticks that a double holds exactly, so the halves are true ties;
  // rounding half to even would turn the first 0.5 into 0, not 1.
  samplerFunc sample = newVideoSampler(2, [&] { return t; });  // a tick every 0.5 s
  t += milliseconds(250);                                      // 0.5 ticks
  EXPECT_EQ(sample(), 1u);
  t += milliseconds(750);  // 1.5 ticks
  EXPECT_EQ(sample(), 2u);
  t -= milliseconds(250);  // a clock that went back: -0.5 ticks rounds to -1, wraps
  EXPECT_EQ(sample(), UINT32_MAX);
}

TEST(AudioSamplerTest, FixedCountPerChunk) {
  struct Case {
    uint32_t rate;
    nanoseconds latency;
    uint32_t want;
  };
  const Case cases[] = {
      {48000, milliseconds(20), 960},         {48000, nanoseconds(0), 0},
      {48000, nanoseconds(21'333'333), 1024},  // 1023.99998 rounds up
      {8000, milliseconds(10), 80},           {0, milliseconds(20), 0},
  };
  for (const Case& c : cases) {
    samplerFunc sample = newAudioSampler(c.rate, c.latency);
    EXPECT_EQ(sample(), c.want) << c.rate << " Hz, " << c.latency.count() << " ns";
    // The second call shows that the count does not depend on earlier calls.
    EXPECT_EQ(sample(), c.want);
  }
}

}  // namespace
}  // namespace lumora
