/*
 * Checks both conversions against tables of inputs and expected fractions. Numerator and
 * denominator are compared exactly, so an equal but unreduced fraction would fail. Each row runs
 * under a trace of its input, which identifies the row when an expectation fails.
 */
#include "lumora/pkg/codec/x264/framerate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumora::x264 {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 12.345 becomes 12345/1000 and reduces by 5 to 2469/200, while 29.97 lies within 0.005 of
// 30000/1001 and takes that fraction.
TEST(RateFromFloat, GivesTheFractionX264Declares) {
  struct Case {
    double fps;
    FrameRate want;
  } cases[] = {
      {30, {30, 1}},
      {15, {15, 1}},
      {29.97, {30000, 1001}},
      {29.97003, {30000, 1001}},
      {23.976, {24000, 1001}},
      {59.94, {60000, 1001}},
      {7.5, {15, 2}},
      {12.345, {2469, 200}},
      {0.5, {1, 2}},
      {0, {0, 1}},
      {-30, {0, 1}},
      {std::nan(""), {0, 1}},
      {std::numeric_limits<double>::infinity(), {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    EXPECT_EQ(RateFromFloat(c.fps), c.want);
  }
}

// 41700 microseconds is about 23.98 per second yet gives 24/1, since intervals never yield NTSC
// fractions. 3999 sits just under the pacing limit of 4000.
TEST(RateFromInterval, SnapsToStandardRatesAndTreatsFloodsAsUnpaced) {
  struct Case {
    base::Duration interval;
    FrameRate want;
  } cases[] = {
      {microseconds(33333), {30, 1}},
      {microseconds(36000), {30, 1}},  // a late frame: 27.8 per second
      {microseconds(31000), {30, 1}},
      {microseconds(66667), {15, 1}},
      {microseconds(40000), {25, 1}},
      {microseconds(41700), {24, 1}},
      {microseconds(16667), {60, 1}},
      {microseconds(133333), {15, 2}},
      {milliseconds(28), {36, 1}},  // 35.7 per second, no standard rate near
      {seconds(1), {1, 1}},
      {seconds(3), {1, 3}},
      {microseconds(3999), kDefaultFrameRate},  // faster than any paced camera
      {microseconds(20), kDefaultFrameRate},
      {base::Duration(0), kDefaultFrameRate},
      {milliseconds(-5), kDefaultFrameRate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval.count());
    EXPECT_EQ(RateFromInterval(c.interval), c.want);
  }
}

}  // namespace
}  // namespace lumora::x264
