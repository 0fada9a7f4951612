/*
 * Pins down the common integer scale and the two conversions built on it. The first tests use
 * fixed tables, including values that saturate, truncate or wrap; the round trip then combines
 * both formats, and the last test covers object identity and the function wrapper.
 */
#include "lumora/pkg/wave/sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumora::wave {
namespace {

TEST(SampleTest, IntPutsBothKindsOnOneScale) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // A 16-bit sample is multiplied by 65536, so 32767 gives 2147418112. The float -1e-10 scales to
  // about -0.43, which truncates to 0 rather than -1.
  const struct {
    Sample s;
    int64_t want;
  } cases[] = {
      {Int16Sample{-1}, -65536},
      {Int16Sample{32767}, 2147418112},
      {Int16Sample{-32768}, -2147483648},
      {Float32Sample{1.0f}, 4294967296},
      {Float32Sample{-0.5f}, -2147483648},
      {Float32Sample{0.25f}, 1073741824},
      // Truncation toward zero, in single precision.
      {Float32Sample{-1e-10f}, 0},
      // Beyond the 64-bit range: saturated, never undefined.
      {Float32Sample{1e30f}, kMax},
      {Float32Sample{-1e30f}, kMin},
      {Float32Sample{std::numeric_limits<float>::infinity()}, kMax},
      {Float32Sample{std::nanf("")}, 0},
      // -2^31 × 2^32 = -2^63 is still in range.
      {Float32Sample{-2147483648.0f}, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.Int(), c.want) << "sample with Int " << c.want;
  }
}

TEST(SampleTest, FormatsConvertIntoTheirKind) {
  // Going to 16 bits shifts the common value right by 16: 0.25 is 1073741824, which becomes 16384.
  const struct {
    const SampleFormat& format;
    Sample in;
    Sample want;
  } cases[] = {
      {Int16SampleFormat(), Float32Sample{0.25f}, Int16Sample{16384}},
      {Int16SampleFormat(), Float32Sample{0.5f}, Int16Sample{-32768}},  // low 16 bits of 32768
      {Int16SampleFormat(), Float32Sample{-1.0f}, Int16Sample{0}},      // -65536 wraps to 0
      {Int16SampleFormat(), Int16Sample{-7}, Int16Sample{-7}},
      {Float32SampleFormat(), Int16Sample{16384}, Float32Sample{0.25f}},
      {Float32SampleFormat(), Int16Sample{-32768}, Float32Sample{-0.5f}},
      {Float32SampleFormat(), Float32Sample{3.5f}, Float32Sample{3.5f}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.format.Convert(c.in), c.want) << "from Int " << c.in.Int();
  }
}

// The trip is exact because a 16-bit value times a power of two fits in a float's 24 significant
// bits. The step of 7 samples the range from -32768 up to 32766.
TEST(SampleTest, Int16SurvivesTheRoundTripThroughFloat) {
  for (int v = -32768; v <= 32767; v += 7) {
    const Sample f = Float32SampleFormat().Convert(Int16Sample{static_cast<int16_t>(v)});
    ASSERT_NE(f.As<Float32Sample>(), nullptr);
    EXPECT_EQ(Int16SampleFormat().Convert(f), Sample(Int16Sample{static_cast<int16_t>(v)}));
  }
}

TEST(SampleTest, FormatsAreSingletonsAndFuncsCallTheirFunction) {
  EXPECT_EQ(&Int16SampleFormat(), &Int16SampleFormat());
  // The formats are told apart by address, so the test compares them as plain pointers.
  EXPECT_NE(static_cast<const void*>(&Int16SampleFormat()),
            static_cast<const void*>(&Float32SampleFormat()));
  // Reads the 16-bit kind without a null check, so it may be given only an `Int16Sample`.
  const SampleFormatFunc negate([](Sample s) {
    return Sample(Int16Sample{static_cast<int16_t>(-s.As<Int16Sample>()->value)});
  });
  EXPECT_EQ(negate.Convert(Int16Sample{5}), Sample(Int16Sample{-5}));
}

}  // namespace
}  // namespace lumora::wave
