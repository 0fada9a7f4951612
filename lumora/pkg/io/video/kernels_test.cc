/*
 * Runs each kernel path that kernels::Available lists for this CPU against scalar reference
 * formulas and demands identical bytes. Output planes start filled with a guard value, so one
 * comparison loop checks both the converted samples and the untouched padding. Three kinds of
 * check build on each other: a few hand-worked pixels, seeded random images in awkward shapes and
 * strides, and a sweep of all 2^24 three-byte inputs for the colour conversions. The shape tests
 * use ASSERT, so the first mismatch ends that test, and its trace names the path and the shape.
 */
#include "lumora/pkg/io/video/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace lumora::video {
namespace {

// The formulas, one pixel at a time in 32-bit integers, as the reference for every path.
uint8_t Avg4(int a, int b, int c, int d) { return static_cast<uint8_t>((a + b + c + d) >> 2); }
// Truncates rather than rounds: 10 and 51 give 61 >> 1 = 30. The int parameters hold the full sum,
// which 8 bits could not.
uint8_t Avg2(int a, int b) { return static_cast<uint8_t>((a + b) >> 1); }
// No clamp is needed. The weights of Y add up to 256, and each chroma sum stays within 128 to
// 65408 (pure red gives Cr 128 * 255 + 32768 = 65408), so every shifted result is 0 to 255. The
// 32768 also keeps the chroma sums positive before the shift.
void RefRGBToYCbCr(int r, int g, int b, uint8_t out[3]) {
  out[0] = static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
  out[1] = static_cast<uint8_t>((-43 * r - 85 * g + 128 * b + 32768) >> 8);
  out[2] = static_cast<uint8_t>((128 * r - 107 * g - 21 * b + 32768) >> 8);
}
// Sums can leave the 16-bit range on both sides, hence the clamp: y = 255 with cr = 255 gives
// 65280 + 359 * 127 = 110873 for red, which shifts to 433 and would wrap to 177 in a byte.
void RefYCbCrToRGBA(int y, int cb, int cr, uint8_t out[4]) {
  const int l = 256 * y, u = cb - 128, v = cr - 128;
  auto clamp = [](int x) { return static_cast<uint8_t>(std::clamp(x, 0, 65535) >> 8); };
  out[0] = clamp(l + 359 * v);
  out[1] = clamp(l - 88 * u - 183 * v);
  out[2] = clamp(l + 454 * u);
  out[3] = 255;
}

// A fixed seed gives the same bytes on each run and to every path, so a failure can be repeated.
// Only the low byte of each generator result is kept.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Fill for output buffers before a call. A byte past the samples of a row must still hold it
// afterwards.
constexpr uint8_t kGuard = 0xA5;

// Sizes that are not multiples of any vector width, and strides wider than the rows.
struct Shape {
  // Width and height count samples, but each test decides of which plane; pad is added to the row
  // length to form a stride.
  int w, h, pad;
};
// The odd heights 3 and 7 leave a last source row without a partner in the 4:2:0 tests, which
// halve the height and round down.
const Shape kShapes[] = {{1, 2, 0},    {3, 2, 5},    {17, 4, 0}, {63, 3, 1},
                         {129, 7, 13}, {640, 6, 64}, {95, 3, 2}};

// The expected values are literals, so this test does not depend on the reference functions above.
TEST(KernelsTest, GoldenPixels) {
  for (const kernels::Set& k : kernels::Available()) {
    SCOPED_TRACE(k.name);
    // 4x2 4:4:4 chroma to 4:2:0.
    const uint8_t cb[] = {10, 20, 30, 40, 50, 60, 70, 80};
    uint8_t ocb[2], ocr[2];
    // The same plane serves as Cb and Cr. The first block is (10 + 20 + 50 + 60) >> 2 = 35, the
    // second (30 + 40 + 70 + 80) >> 2 = 55.
    k.i444ToI420(ocb, ocr, 2, cb, cb, 4, 2, 1);
    EXPECT_EQ(ocb[0], 35);
    EXPECT_EQ(ocb[1], 55);
    // With cols = 2 and stride 4, the last two samples of each row now act as padding, so only 10,
    // 20, 50 and 60 are read.
    k.i422ToI420(ocb, ocr, 2, cb, cb, 4, 2, 1);
    EXPECT_EQ(ocb[0], 30);  // (10 + 50) >> 1
    EXPECT_EQ(ocr[1], 40);

    const uint8_t rgba[] = {255, 255, 255, 255, 255, 0, 0, 255, 0, 0, 0, 255};
    uint8_t y[3], u[3], v[3];
    // White, red and black. For red, Y = 77 * 255 >> 8 = 76, Cb = (32768 - 43 * 255) >> 8 = 85 and
    // Cr = 65408 >> 8 = 255.
    k.rgbaToI444(y, u, v, 3, 3, rgba, 12, 3, 1);
    EXPECT_EQ((std::vector<uint8_t>{y[0], u[0], v[0]}), (std::vector<uint8_t>{255, 128, 128}));
    EXPECT_EQ((std::vector<uint8_t>{y[1], u[1], v[1]}), (std::vector<uint8_t>{76, 85, 255}));
    EXPECT_EQ((std::vector<uint8_t>{y[2], u[2], v[2]}), (std::vector<uint8_t>{0, 128, 128}));

    const uint8_t ly[] = {255, 0}, lcb[] = {128, 128}, lcr[] = {128, 255};
    uint8_t out[8];
    // The second pixel exercises the lower clamp: v = 127 gives red 359 * 127 = 45593 >> 8 = 178,
    // while green is -183 * 127 and becomes 0.
    k.i444ToRGBA(out, 8, ly, lcb, lcr, 2, 2, 2, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8),
              (std::vector<uint8_t>{255, 255, 255, 255, 178, 0, 0, 255}));
  }
}

TEST(KernelsTest, ChromaReductionsMatchTheFormulaOnEveryPath) {
  for (const kernels::Set& k : kernels::Available()) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(testing::Message() << k.name << " " << s.w << "x" << s.h << "+" << s.pad);
      // Here the shape's width counts output chroma columns, so the 4:4:4 source has to be twice
      // as wide. Its height counts source rows.
      const int cols = s.w, rows = s.h / 2;
      for (bool full444 : {true, false}) {
        const int stride = (full444 ? 2 * cols : cols) + s.pad;
        // Different seeds keep Cb and Cr apart, so a path that swapped the planes would fail. Both
        // planes hold all s.h rows, including an odd last one that no output row uses.
        const std::vector<uint8_t> cb = Random(size_t(stride) * s.h, 1), cr = Random(cb.size(), 2);
        const int dstStride = cols + s.pad;
        std::vector<uint8_t> dcb(size_t(dstStride) * rows, kGuard), dcr(dcb.size(), kGuard);
        (full444 ? k.i444ToI420 : k.i422ToI420)(dcb.data(), dcr.data(), dstStride, cb.data(),
                                                cr.data(), stride, cols, rows);
        for (int r = 0; r < rows; ++r) {
          for (int c = 0; c < dstStride; ++c) {
            for (int p = 0; p < 2; ++p) {
              const std::vector<uint8_t>& src = p == 0 ? cb : cr;
              const uint8_t got = (p == 0 ? dcb : dcr)[size_t(r) * dstStride + c];
              // Output row r reads source rows 2r and 2r + 1; since rows is s.h / 2, the second
              // one is always inside the buffer.
              const uint8_t* s0 = &src[size_t(2 * r) * stride];
              const uint8_t* s1 = s0 + stride;
              uint8_t want = kGuard;  // padding is never written
              if (c < cols) {
                want = full444 ? Avg4(s0[2 * c], s0[2 * c + 1], s1[2 * c], s1[2 * c + 1])
                               : Avg2(s0[c], s1[c]);
              }
              ASSERT_EQ(got, want) << "plane " << p << " row " << r << " col " << c;
            }
          }
        }
      }
    }
  }
}

// Both interleaved loops, both byte orders: luma sample by sample, chroma averaged over a row
// pair (packedToI420) or copied (packedToI422); the padding after each row is not written.
TEST(KernelsTest, InterleavedLoopsMatchTheFormulaOnEveryPath) {
  for (const kernels::Set& k : kernels::Available()) {
    for (const Shape& s : kShapes) {
      for (bool uyvy : {false, true}) {
        for (bool pairs : {true, false}) {
          SCOPED_TRACE(testing::Message()
                       << k.name << " " << s.w << "x" << s.h << "+" << s.pad
                       << (uyvy ? " UYVY" : " YUY2") << (pairs ? " 4:2:0" : " 4:2:2"));
          // Rounding up gives an odd width its final half-used group: 17 pixels take 9 groups, or
          // 36 bytes.
          const int groups = (s.w + 1) / 2;
          const int srcStride = 4 * groups + s.pad, yStride = s.w + s.pad, cStride = groups + s.pad;
          // The rows argument counts row pairs for packedToI420 and single source rows for
          // packedToI422.
          const int rows = pairs ? s.h / 2 : s.h;
          const std::vector<uint8_t> src = Random(size_t(srcStride) * s.h, 5);
          // Outputs are sized for s.h rows in both modes, so rows the call should not reach are
          // checked too. At height 7 with pairs, rows is 3: luma row 6 and chroma rows 3 to 6 must
          // keep the guard.
          std::vector<uint8_t> y(size_t(yStride) * s.h, kGuard);
          std::vector<uint8_t> cb(size_t(cStride) * s.h, kGuard), cr(cb);
          (pairs ? k.packedToI420 : k.packedToI422)(y.data(), yStride, cb.data(), cr.data(),
                                                    cStride, src.data(), srcStride, s.w, rows,
                                                    uyvy);
          // Byte offsets inside a four-byte group. Luma sample x is in group x / 2 and takes y0
          // when even, y1 when odd: in YUY2, x = 5 reads byte 4 * 2 + 2 = 10.
          const int y0 = uyvy ? 1 : 0, u = uyvy ? 0 : 1, y1 = uyvy ? 3 : 2, v = uyvy ? 2 : 3;
          const int lumaRows = pairs ? 2 * rows : rows;
          for (int r = 0; r < s.h; ++r) {
            const uint8_t* row = &src[size_t(r) * srcStride];
            for (int x = 0; x < yStride; ++x) {
              uint8_t want = kGuard;
              if (r < lumaRows && x < s.w) want = row[4 * (x / 2) + (x % 2 == 0 ? y0 : y1)];
              ASSERT_EQ(y[size_t(r) * yStride + x], want) << "luma row " << r << " x " << x;
            }
            for (int c = 0; c < cStride; ++c) {
              for (int p = 0; p < 2; ++p) {
                const int at = 4 * c + (p == 0 ? u : v);
                uint8_t want = kGuard;
                if (r < rows && c < groups) {
                  want = pairs ? Avg2(src[size_t(2 * r) * srcStride + at],
                                      src[size_t(2 * r + 1) * srcStride + at])
                               : row[at];
                }
                ASSERT_EQ((p == 0 ? cb : cr)[size_t(r) * cStride + c], want)
                    << "chroma " << p << " row " << r << " col " << c;
              }
            }
          }
        }
      }
    }
  }
}

// The random alpha bytes must have no influence, as the reference receives only the first three
// bytes of a pixel.
TEST(KernelsTest, RGBAToI444MatchesTheFormulaOnEveryPath) {
  for (const kernels::Set& k : kernels::Available()) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(testing::Message() << k.name << " " << s.w << "x" << s.h << "+" << s.pad);
      const int rgbaStride = 4 * s.w + s.pad, stride = s.w + s.pad;
      const std::vector<uint8_t> rgba = Random(size_t(rgbaStride) * s.h, 3);
      // cb and cr are copies of y made while it still holds nothing but the guard.
      std::vector<uint8_t> y(size_t(stride) * s.h, kGuard), cb(y), cr(y);
      k.rgbaToI444(y.data(), cb.data(), cr.data(), stride, stride, rgba.data(), rgbaStride, s.w,
                   s.h);
      for (int r = 0; r < s.h; ++r) {
        for (int x = 0; x < stride; ++x) {
          uint8_t want[3] = {kGuard, kGuard, kGuard};
          if (x < s.w) {
            const uint8_t* p = &rgba[size_t(r) * rgbaStride + 4 * x];
            RefRGBToYCbCr(p[0], p[1], p[2], want);
          }
          const size_t i = size_t(r) * stride + x;
          ASSERT_EQ(y[i], want[0]) << r << "," << x;
          ASSERT_EQ(cb[i], want[1]) << r << "," << x;
          ASSERT_EQ(cr[i], want[2]) << r << "," << x;
        }
      }
    }
  }
}

// The one-pass conversion to 4:2:0: Y per pixel, chroma the average of the block's four
// per-pixel values (not the conversion of the block's average colour).
TEST(KernelsTest, RGBAToI420MatchesTheFormulaOnEveryPath) {
  for (const kernels::Set& k : kernels::Available()) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(testing::Message() << k.name << " " << s.w << "x" << s.h << "+" << s.pad);
      const int cols = s.w, rows = s.h / 2;
      // The shape's width counts chroma columns again: a source row holds 2 * cols pixels of 4
      // bytes, hence 8 * cols.
      const int rgbaStride = 8 * cols + s.pad, yStride = 2 * cols + s.pad, cStride = cols + s.pad;
      std::vector<uint8_t> rgba = Random(size_t(rgbaStride) * 2 * rows, 9);
      // Blocks whose per-pixel values and whose average colour give different chroma.
      const uint8_t corner[4][4] = {{255, 0, 0, 1}, {0, 255, 0, 2}, {0, 0, 255, 3}, {1, 2, 3, 4}};
      for (int q = 0; q < 4; ++q) {
        // Puts red, green, blue and (1, 2, 3) in the top left 2x2 block. Their Cb values 85, 43,
        // 255 and 128 average to 511 >> 2 = 127, whereas the truncated mean colour (64, 64, 64)
        // would give 128.
        std::copy(corner[q], corner[q] + 4, &rgba[size_t(q / 2) * rgbaStride + 4 * (q % 2)]);
      }
      std::vector<uint8_t> y(size_t(yStride) * 2 * rows, kGuard);
      std::vector<uint8_t> cb(size_t(cStride) * rows, kGuard), cr(cb);
      k.rgbaToI420(y.data(), yStride, cb.data(), cr.data(), cStride, rgba.data(), rgbaStride, cols,
                   rows);
      // Reads rgba by reference when called, so it sees the block written above. It returns the Y,
      // Cb and Cr of one source pixel, all three needed by the loops below.
      auto ref = [&](int r, int x) {
        std::array<uint8_t, 3> v;
        const uint8_t* p = &rgba[size_t(r) * rgbaStride + 4 * x];
        RefRGBToYCbCr(p[0], p[1], p[2], v.data());
        return v;
      };
      for (int r = 0; r < 2 * rows; ++r) {
        for (int x = 0; x < yStride; ++x) {
          ASSERT_EQ(y[size_t(r) * yStride + x], x < 2 * cols ? ref(r, x)[0] : kGuard) << r << "," << x;
        }
      }
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cStride; ++c) {
          uint8_t want[3] = {kGuard, kGuard, kGuard};
          if (c < cols) {
            const auto a = ref(2 * r, 2 * c), b = ref(2 * r, 2 * c + 1), e = ref(2 * r + 1, 2 * c),
                       f = ref(2 * r + 1, 2 * c + 1);
            want[1] = Avg4(a[1], b[1], e[1], f[1]);
            want[2] = Avg4(a[2], b[2], e[2], f[2]);
          }
          ASSERT_EQ(cb[size_t(r) * cStride + c], want[1]) << r << "," << c;
          ASSERT_EQ(cr[size_t(r) * cStride + c], want[2]) << r << "," << c;
        }
      }
    }
  }
}

TEST(KernelsTest, I444ToRGBAMatchesTheFormulaOnEveryPath) {
  for (const kernels::Set& k : kernels::Available()) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(testing::Message() << k.name << " " << s.w << "x" << s.h << "+" << s.pad);
      // Luma and chroma strides differ whenever pad is not zero, so a path that used one for the
      // other would read the wrong samples.
      const int yStride = s.w + s.pad, cStride = s.w + 2 * s.pad, rgbaStride = 4 * s.w + s.pad;
      const std::vector<uint8_t> y = Random(size_t(yStride) * s.h, 4),
                                 cb = Random(size_t(cStride) * s.h, 5), cr = Random(cb.size(), 6);
      std::vector<uint8_t> rgba(size_t(rgbaStride) * s.h, kGuard);
      k.i444ToRGBA(rgba.data(), rgbaStride, y.data(), cb.data(), cr.data(), yStride, cStride, s.w,
                   s.h);
      for (int r = 0; r < s.h; ++r) {
        for (int b = 0; b < rgbaStride; ++b) {
          uint8_t want[4] = {kGuard, kGuard, kGuard, kGuard};
          // The loop runs over bytes, so the pixel is b / 4 and the channel b % 4. Padding bytes
          // start at 4 * s.w, where x reaches s.w and the guard is expected.
          const int x = b / 4;
          if (x < s.w) {
            RefYCbCrToRGBA(y[size_t(r) * yStride + x], cb[size_t(r) * cStride + x],
                           cr[size_t(r) * cStride + x], want);
          }
          ASSERT_EQ(rgba[size_t(r) * rgbaStride + b], want[b % 4]) << r << "," << b;
        }
      }
    }
  }
}

// Every one of the 2^24 inputs, both directions: the 16-bit rewrites inside the loops are exact.
TEST(KernelsTest, ColourConversionsAreExactForEveryInput) {
  // 4096 * 4096 is 2^24, one pixel for each combination of three bytes. Both sides are even, as
  // the 4:2:0 call needs. The buffers together take about 248 MiB.
  constexpr int kW = 4096, kH = 4096;
  std::vector<uint8_t> rgba(size_t(kW) * kH * 4);
  std::vector<uint8_t> a(size_t(kW) * kH), b(a.size()), c(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // The index itself is the colour: i = 0x010203 gives a = 1, b = 2, c = 3. The three planes
    // serve as R, G, B for one direction and as Y, Cb, Cr for the other.
    a[i] = static_cast<uint8_t>(i >> 16);
    b[i] = static_cast<uint8_t>(i >> 8);
    c[i] = static_cast<uint8_t>(i);
    rgba[4 * i] = a[i];
    rgba[4 * i + 1] = b[i];
    rgba[4 * i + 2] = c[i];
    // An alpha other than 255, which must not affect the planes.
    rgba[4 * i + 3] = 7;
  }
  std::vector<uint8_t> y(a.size()), cb(a.size()), cr(a.size()), out(rgba.size());
  std::vector<uint8_t> out420(a.size()), u420(a.size() / 4), v420(u420.size());
  for (const kernels::Set& k : kernels::Available()) {
    SCOPED_TRACE(k.name);
    k.rgbaToI444(y.data(), cb.data(), cr.data(), kW, kW, rgba.data(), 4 * kW, kW, kH);
    k.i444ToRGBA(out.data(), 4 * kW, a.data(), b.data(), c.data(), kW, kW, kW, kH);
    // Y of the one-pass 4:2:0 loop, over the same 2^24 colours.
    k.rgbaToI420(out420.data(), kW, u420.data(), v420.data(), kW / 2, rgba.data(), 4 * kW, kW / 2,
                 kH / 2);
    // Must follow the rgbaToI444 call, which fills y; the loop below then checks y itself against
    // the formula. The chroma of this call is compared in the RGBAToI420 test.
    ASSERT_EQ(out420, y);
    for (size_t i = 0; i < a.size(); ++i) {
      uint8_t want[4];
      RefRGBToYCbCr(a[i], b[i], c[i], want);
      // One assertion per pixel covers three planes. The printed index identifies the colour, with
      // red in bits 16 to 23.
      ASSERT_TRUE(y[i] == want[0] && cb[i] == want[1] && cr[i] == want[2]) << "rgb " << i;
      RefYCbCrToRGBA(a[i], b[i], c[i], want);
      ASSERT_TRUE(std::equal(want, want + 4, &out[4 * i])) << "ycbcr " << i;
    }
  }
}

// Every call has at least one size that is zero or negative. The tiny buffer can serve as input
// and output at once, against the usual rule on overlap, because nothing may be read or written.
TEST(KernelsTest, NonPositiveSizesDoNothing) {
  uint8_t buf[4] = {kGuard, kGuard, kGuard, kGuard};
  for (const kernels::Set& k : kernels::Available()) {
    k.i444ToI420(buf, buf + 1, 1, buf, buf, 2, 0, 5);
    k.i422ToI420(buf, buf + 1, 1, buf, buf, 2, 5, -1);
    k.rgbaToI444(buf, buf + 1, buf + 2, 1, 1, buf, 4, 0, 1);
    k.i444ToRGBA(buf, 4, buf, buf, buf, 1, 1, -3, 1);
    k.rgbaToI420(buf, 1, buf + 1, buf + 2, 1, buf, 8, 0, 1);
    k.rgbaToI420(buf, 1, buf + 1, buf + 2, 1, buf, 8, 1, -2);
    for (bool uyvy : {false, true}) {
      // A width of -3 must be rejected before it is turned into a group count or a loop bound.
      k.packedToI420(buf, 1, buf + 1, buf + 2, 1, buf, 4, -3, 1, uyvy);
      k.packedToI422(buf, 1, buf + 1, buf + 2, 1, buf, 4, 3, 0, uyvy);
    }
  }
  EXPECT_EQ(buf[0], kGuard);
  EXPECT_EQ(buf[3], kGuard);
}

}  // namespace
}  // namespace lumora::video
