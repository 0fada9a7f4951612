/*
 * Checks the colour conversions and pixel records against hand-computed values, double-precision
 * formulas and round trips. One table of extreme colours drives both directions between RGB and
 * YCbCr: forward results must match exactly, backward ones to within one step. Nested loops then
 * compare greys and byte triples with the formulas. The later tests take records through the
 * 16-bit premultiplied Color64 and back, including zero alpha and a component above alpha.
 */
#include "lumora/pkg/image/color.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace lumora::image {
namespace {

// ycc holds rounded bytes, so converting it back need not hit rgb: red's (76, 85, 255) gives R =
// 76 + 1.402 * 127 = 254.05, one below 255.
struct RGBCase {
  const char* name;
  RGB8 rgb;
  YCbCrColor ycc;
};

// Y = 0.299R + 0.587G + 0.114B, Cb = 128 - 0.168736R - 0.331264G + 0.5B,
// Cr = 128 + 0.5R - 0.418688G - 0.081312B, rounded and clamped.
constexpr RGBCase kExtremes[] = {
    {"white", {255, 255, 255}, {255, 128, 128}}, {"black", {0, 0, 0}, {0, 128, 128}},
    {"red", {255, 0, 0}, {76, 85, 255}},    // Cr 255.5 clamps
    {"green", {0, 255, 0}, {150, 44, 21}},  // 149.685, 43.53, 21.235
    {"blue", {0, 0, 255}, {29, 255, 107}},  // 29.07, 255.5 clamps, 107.27
};

TEST(RGBToYCbCr, Extremes) {
  for (const RGBCase& c : kExtremes) {
    EXPECT_EQ(RGBToYCbCr(c.rgb.R, c.rgb.G, c.rgb.B), c.ycc) << c.name;
  }
}

// G in the last fixed case is 255 - 0.344136 * 127 = 211.3, stored as 211.
TEST(YCbCrToRGB, Extremes) {
  EXPECT_EQ(YCbCrToRGB(255, 128, 128), (RGB8{255, 255, 255}));
  EXPECT_EQ(YCbCrToRGB(0, 128, 128), (RGB8{0, 0, 0}));
  // R = 1.402 * 127 = 178.05; G = -0.714136 * 127 clamps to 0.
  EXPECT_EQ(YCbCrToRGB(0, 128, 255), (RGB8{178, 0, 0}));
  // Saturated chroma on white clamps high: B = 255 + 1.772 * 127.
  EXPECT_EQ(YCbCrToRGB(255, 255, 128), (RGB8{255, 211, 255}));
  // The primaries come back to within one step.
  for (const RGBCase& c : kExtremes) {
    const RGB8 back = YCbCrToRGB(c.ycc.Y, c.ycc.Cb, c.ycc.Cr);
    EXPECT_LE(std::abs(back.R - c.rgb.R), 1) << c.name;
    EXPECT_LE(std::abs(back.G - c.rgb.G), 1) << c.name;
    EXPECT_LE(std::abs(back.B - c.rgb.B), 1) << c.name;
  }
}

TEST(YCbCr, EveryGreyRoundTripsExactly) {
  for (int v = 0; v < 256; ++v) {
    const auto u = static_cast<uint8_t>(v);
    ASSERT_EQ(RGBToYCbCr(u, u, u), (YCbCrColor{u, 128, 128})) << v;
    ASSERT_EQ(YCbCrToRGB(u, 128, 128), (RGB8{u, u, u})) << v;
    // Multiplying by 0x101 repeats the byte in both halves, so 0x7f becomes 0x7f7f and 255 reaches
    // the full 0xffff, which a plain shift by 8 would miss.
    const auto w = static_cast<uint16_t>(v * 0x101);
    ASSERT_EQ((YCbCrColor{u, 128, 128}.ToColor64()), (Color64{w, w, w, 0xffff}));
  }
}

// Halves round up before the clamp: 255.5 becomes 256 and then 255, and -0.196 becomes 0. Clamping
// while still a double keeps the cast in range.
int RoundClamp(double v) { return static_cast<int>(std::clamp(std::floor(v + 0.5), 0.0, 255.0)); }

// Fixed point differs from exact rounding only at near-ties, and then by one step.
TEST(YCbCr, WithinOneOfTheExactFormulaEverywhere) {
  int worstFwd = 0, worstBack = 0;
  // Each of the 16,777,216 triples is used twice, once as R, G, B and once as Y, Cb, Cr. Only the
  // largest error is kept, so the expectations run once, after the loops.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        const YCbCrColor f = RGBToYCbCr(a, b, c);
        worstFwd =
            std::max({worstFwd, std::abs(f.Y - RoundClamp(0.299 * a + 0.587 * b + 0.114 * c)),
                      std::abs(f.Cb - RoundClamp(128 - 0.168736 * a - 0.331264 * b + 0.5 * c)),
                      std::abs(f.Cr - RoundClamp(128 + 0.5 * a - 0.418688 * b - 0.081312 * c))});
        const RGB8 k = YCbCrToRGB(a, b, c);
        const double cb = b - 128, cr = c - 128;
        worstBack = std::max({worstBack, std::abs(k.R - RoundClamp(a + 1.402 * cr)),
                              std::abs(k.G - RoundClamp(a - 0.344136 * cb - 0.714136 * cr)),
                              std::abs(k.B - RoundClamp(a + 1.772 * cb))});
      }
    }
  }
  EXPECT_LE(worstFwd, 1);
  EXPECT_LE(worstBack, 1);
}

TEST(CMYK, ToRGB) {
  struct Case {
    CMYKColor in;
    RGB8 want;
  } cases[] = {
      {{0, 0, 0, 0}, {255, 255, 255}},
      {{0, 0, 0, 255}, {0, 0, 0}},
      {{255, 0, 0, 0}, {0, 255, 255}},
      {{0, 255, 0, 0}, {255, 0, 255}},
      {{0, 0, 255, 0}, {255, 255, 0}},
      // 255 * 128 * 128 / 255^2 = 64.25; 255 * 127 * 128 / 255^2 = 63.75 rounds up.
      {{127, 128, 0, 127}, {64, 64, 128}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CMYKToRGB(c.in.C, c.in.M, c.in.Y, c.in.K), c.want);
    // The 16-bit path must agree with the 8-bit one: its top byte is compared with the same
    // expected value, and alpha must be full because CMYK has none.
    const Color64 c64 = c.in.ToColor64();
    EXPECT_EQ((RGB8{uint8_t(c64.R >> 8), uint8_t(c64.G >> 8), uint8_t(c64.B >> 8)}), c.want);
    EXPECT_EQ(c64.A, 0xffff);
  }
}

TEST(CMYK, FromRGB) {
  EXPECT_EQ(RGBToCMYK(0, 0, 0), (CMYKColor{0, 0, 0, 255}));
  EXPECT_EQ(RGBToCMYK(255, 255, 255), (CMYKColor{0, 0, 0, 0}));
  EXPECT_EQ(RGBToCMYK(255, 0, 0), (CMYKColor{0, 255, 255, 0}));
  // K is 255 minus the largest component, here 255 - 128 = 127. C, M and Y are measured relative
  // to that largest one, so blue leaves Y at 0 while the missing red and green give 255.
  EXPECT_EQ(RGBToCMYK(0, 0, 128), (CMYKColor{255, 255, 0, 127}));
  // Every colour comes back to within one step.
  for (int r = 0; r < 256; r += 5) {
    // The steps of 5 and 3 land on 255 for red and green; blue's step of 7 ends at 252.
    for (int g = 0; g < 256; g += 3) {
      for (int b = 0; b < 256; b += 7) {
        const CMYKColor k = RGBToCMYK(r, g, b);
        const RGB8 back = CMYKToRGB(k.C, k.M, k.Y, k.K);
        ASSERT_LE(std::abs(back.R - r), 1) << r << "," << g << "," << b;
        ASSERT_LE(std::abs(back.G - g), 1) << r << "," << g << "," << b;
        ASSERT_LE(std::abs(back.B - b), 1) << r << "," << g << "," << b;
      }
    }
  }
}

TEST(Color64, PremultipliesNonPremultipliedRecords) {
  // c * 0x101 * a / 0xff.
  EXPECT_EQ((NRGBAColor{255, 128, 0, 128}.ToColor64()), (Color64{0x8080, 0x4080, 0, 0x8080}));
  // Zero alpha wipes the colour, which is why the round trips below use NRGBA records only when
  // opaque.
  EXPECT_EQ((NRGBAColor{200, 100, 50, 0}.ToColor64()), (Color64{}));
  EXPECT_EQ((NRGBAColor{200, 100, 50, 255}.ToColor64()), (Color64{0xc8c8, 0x6464, 0x3232, 0xffff}));
  EXPECT_EQ((NRGBA64Color{0xffff, 0x8000, 0, 0x8000}.ToColor64()),
            (Color64{0x8000, 0x4000, 0, 0x8000}));
  EXPECT_EQ((NYCbCrAColor{255, 128, 128, 128}.ToColor64()),
            (Color64{0x8080, 0x8080, 0x8080, 0x8080}));
  EXPECT_EQ((RGBAColor{1, 2, 3, 4}.ToColor64()), (Color64{0x0101, 0x0202, 0x0303, 0x0404}));
  EXPECT_EQ((AlphaColor{0x80}.ToColor64()), (Color64{0x8080, 0x8080, 0x8080, 0x8080}));
  EXPECT_EQ((Gray16Color{0x1234}.ToColor64()), (Color64{0x1234, 0x1234, 0x1234, 0xffff}));
}

// Storing the colour of a record gives back the record: what Set of a kind then At relies on.
TEST(Color64, RecordsSurviveARoundTrip) {
  for (int a = 0; a < 256; ++a) {
    const auto A = static_cast<uint8_t>(a);
    for (int v = 0; v < 256; v += 5) {
      const auto V = static_cast<uint8_t>(v);
      const auto W = static_cast<uint8_t>(255 - v);
      ASSERT_EQ(RGBAColor::From((RGBAColor{std::min(V, A), std::min(W, A), 0, A}.ToColor64())),
                (RGBAColor{std::min(V, A), std::min(W, A), 0, A}));
      // Gray and CMYK hold no alpha, so one pass of the outer loop is enough for them. The CMYK
      // samples keep C and K at 0, which makes red 255, the largest component, so K comes back as
      // 0.
      if (a == 255) {
        ASSERT_EQ(NRGBAColor::From((NRGBAColor{V, W, 7, 255}.ToColor64())),
                  (NRGBAColor{V, W, 7, 255}));
        ASSERT_EQ(GrayColor::From(GrayColor{V}.ToColor64()), GrayColor{V});
        ASSERT_EQ(CMYKColor::From(CMYKColor{0, V, W, 0}.ToColor64()), (CMYKColor{0, V, W, 0}));
      }
    }
    ASSERT_EQ(AlphaColor::From(AlphaColor{A}.ToColor64()), AlphaColor{A});
  }
  EXPECT_EQ(NRGBAColor::From(Color64{}), NRGBAColor{});
  // 0x4080 * 0xffff / 0x8080 = 0x807f, whose top byte is 128 again.
  EXPECT_EQ(NRGBAColor::From(Color64{0x8080, 0x4080, 0, 0x8080}), (NRGBAColor{255, 128, 0, 128}));
  EXPECT_EQ(NRGBA64Color::From(Color64{0x8000, 0x4000, 0, 0x8000}),
            (NRGBA64Color{0xffff, 0x7fff, 0, 0x8000}));  // 0x4000 * 0xffff / 0x8000, floored
  // A malformed colour (component above alpha) clamps instead of wrapping.
  EXPECT_EQ(NRGBAColor::From(Color64{0xffff, 0, 0, 0x1000}), (NRGBAColor{255, 0, 0, 0x10}));
  EXPECT_EQ(NYCbCrAColor::From(Color64{}), (NYCbCrAColor{0, 128, 128, 0}));
  EXPECT_EQ(NYCbCrAColor::From(Color64{0x8080, 0x8080, 0x8080, 0x8080}),
            (NYCbCrAColor{255, 128, 128, 128}));
  EXPECT_EQ(Gray16Color::From(Color64{0x1234, 0x1234, 0x1234, 0xffff}), Gray16Color{0x1234});
  EXPECT_EQ(YCbCrColor::From(Color64{0xffff, 0, 0, 0xffff}), (YCbCrColor{76, 85, 255}));
}

}  // namespace
}  // namespace lumora::image
