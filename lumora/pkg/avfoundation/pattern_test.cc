/*
 * Checks the pattern writer and reader against each other: numbers drawn into a frame must come
 * back from every layout, through noise and from a padded luma plane, while damaged or unusable
 * input must give no number. Most tests draw with `DrawPattern` first, so a change made alike to
 * both sides of the code can go unnoticed here.
 */
#include "lumora/pkg/avfoundation/pattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace lumora::avfoundation {
namespace {

struct Size {
  int w, h;
};

TEST(Pattern, NumbersRoundTripInEveryLayoutAndSize) {
  for (const char* format : {"I420", "NV21", "YUY2", "UYVY"}) {
    const bool packed = std::string(format) == "YUY2" || std::string(format) == "UYVY";
    // 64x4 is the smallest accepted size, filled entirely by the bands; 100x50 leaves columns to
    // the right of the code.
    for (Size s : {Size{320, 240}, Size{640, 480}, Size{1280, 720}, Size{64, 4}, Size{100, 50}}) {
      const size_t n = size_t(s.w) * s.h;
      ASSERT_EQ(PatternFrameSize(format, s.w, s.h), packed ? 2 * n : n + n / 2);
      std::vector<uint8_t> frame(PatternFrameSize(format, s.w, s.h));
      // 0 and 0xFFFFFFFF make each band uniform, and the top bit set in two of the values catches
      // a signed shift or a lost bit.
      for (uint32_t number : {0u, 1u, 0xA5A5A5A5u, 0xFFFFFFFFu, 12345u}) {
        SCOPED_TRACE(testing::Message() << format << " " << s.w << "x" << s.h << " " << number);
        ASSERT_TRUE(DrawPattern(frame, format, s.w, s.h, number));
        EXPECT_EQ(PatternNumber(frame, format, s.w, s.h), number);
      }
    }
  }
}

TEST(Pattern, CodeSurvivesNoiseAndDamageIsDetected) {
  const int w = 640, h = 480;
  std::vector<uint8_t> frame(PatternFrameSize("I420", w, h));
  ASSERT_TRUE(DrawPattern(frame, "I420", w, h, 0x12345678));
  // The fixed seed repeats the same noise on each run.
  std::mt19937 rng(7);
  // Even the worst case stays on its side of 128: 16 + 60 = 76 and 235 - 60 = 175.
  std::uniform_int_distribution<int> noise(-60, 60);
  std::vector<uint8_t> noisy = frame;
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    noisy[i] = static_cast<uint8_t>(std::clamp(noisy[i] + noise(rng), 0, 255));
  }
  EXPECT_EQ(PatternNumber(noisy, "I420", w, h), 0x12345678u);

  // Paint one block of the complement band like its partner: the code no longer checks out.
  const int block = w / 32;
  std::vector<uint8_t> damaged = frame;
  for (int y = block; y < 2 * block; ++y) {
    // Block 5 now reads the same in both bands, which the reader must refuse.
    for (int x = 5 * block; x < 6 * block; ++x) damaged[y * w + x] = damaged[(y - block) * w + x];
  }
  EXPECT_EQ(PatternNumber(damaged, "I420", w, h), std::nullopt);
}

TEST(Pattern, LumaPlaneWithAWiderStride) {
  const int w = 320, h = 240;
  const size_t stride = 352;
  std::vector<uint8_t> frame(PatternFrameSize("NV21", w, h));
  ASSERT_TRUE(DrawPattern(frame, "NV21", w, h, 4242));
  std::vector<uint8_t> luma(stride * h, 0);
  // Copies row by row, leaving 32 zero bytes after each; a reader that ignored the stride would
  // drift into them.
  for (int y = 0; y < h; ++y) std::copy_n(&frame[y * w], w, &luma[y * stride]);
  EXPECT_EQ(PatternNumberFromLuma(luma, stride, w, h), 4242u);
  // Too little of the plane to hold the code bands, or a stride shorter than a row.
  EXPECT_EQ(PatternNumberFromLuma(std::span(luma).first(stride * 10), stride, w, h), std::nullopt);
  EXPECT_EQ(PatternNumberFromLuma(luma, w - 2, w, h), std::nullopt);
}

TEST(Pattern, PictureMovesBetweenFrames) {
  const int w = 320, h = 240;
  std::vector<uint8_t> a(PatternFrameSize("YUY2", w, h)), b(a.size());
  ASSERT_TRUE(DrawPattern(a, "YUY2", w, h, 10));
  ASSERT_TRUE(DrawPattern(b, "YUY2", w, h, 11));
  // Skips the 20 band rows at two bytes per pixel, since they change little between 10 and 11.
  const size_t below_bands = size_t(2 * (w / 32)) * w * 2;
  size_t differing = 0;
  for (size_t i = below_bands; i < a.size(); ++i) differing += a[i] != b[i];
  // Luma is only half of the bytes in this layout, so passing requires the chroma to move as well.
  EXPECT_GT(differing, (a.size() - below_bands) / 2);
}

TEST(Pattern, UnusableInputIsRefusedAndLeftAlone) {
  // The fill value 7 lets the comparison below reveal a write by any refused call.
  std::vector<uint8_t> frame(PatternFrameSize("I420", 320, 240), 7);
  const std::vector<uint8_t> before = frame;
  EXPECT_FALSE(DrawPattern(frame, "RGBA", 320, 240, 1));
  EXPECT_FALSE(DrawPattern(frame, "I420", 321, 240, 1));
  // 62 is even, so it is the minimum width that refuses it.
  EXPECT_FALSE(DrawPattern(frame, "I420", 62, 240, 1));
  EXPECT_FALSE(DrawPattern(std::span(frame).first(frame.size() - 1), "I420", 320, 240, 1));
  EXPECT_EQ(frame, before);
  EXPECT_EQ(PatternFrameSize("I420", 0, 0), 0u);
  EXPECT_EQ(PatternNumber(std::span(frame).first(100), "I420", 320, 240), std::nullopt);
  EXPECT_EQ(PatternNumber(frame, "MJPEG", 320, 240), std::nullopt);
  // A frame that is not a pattern has no valid code.
  EXPECT_EQ(PatternNumber(frame, "I420", 320, 240), std::nullopt);
}

}  // namespace
}  // namespace lumora::avfoundation
