/*
 * Checks planar YCbCr images from the block arithmetic up: ratio names, chroma rectangles,
 * allocated planes, sub-images, alpha and views over a caller's buffer. The table `kRatios` gives
 * block sizes independently of the library, and with `FloorDiv` it lets the pixel test compute
 * each expected chroma index itself. Many rectangles start at odd or negative coordinates, because
 * blocks are aligned to absolute coordinates and not to the image's corner. The planes are filled
 * with patterns whose samples differ, so a read from the wrong offset changes the colour.
 */
#include "lumora/pkg/image/ycbcr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace lumora::image {
namespace {

using R = YCbCrSubsampleRatio;

struct RatioInfo {
  R ratio;
  const char* name;
  int bw, bh;  // chroma block width and height
};
// Entries must stay in the order of the enum's numeric values: `ValuesAndNames` compares each
// ratio with its index.
constexpr RatioInfo kRatios[] = {
    {R::k444, "YCbCrSubsampleRatio444", 1, 1}, {R::k422, "YCbCrSubsampleRatio422", 2, 1},
    {R::k420, "YCbCrSubsampleRatio420", 2, 2}, {R::k440, "YCbCrSubsampleRatio440", 1, 2},
    {R::k411, "YCbCrSubsampleRatio411", 4, 1}, {R::k410, "YCbCrSubsampleRatio410", 4, 2},
};

// Rounds towards negative infinity for positive b, where C++ division truncates towards zero.
// FloorDiv(-3, 2) is -((3 + 1) / 2) = -2, while -3 / 2 is -1 and would put the pixel in the wrong
// block.
int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

TEST(SubsampleRatio, ValuesAndNames) {
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<int>(kRatios[i].ratio), i);
    EXPECT_EQ(SubsampleRatioName(kRatios[i].ratio), kRatios[i].name);
    EXPECT_EQ(fmt::format("{}", kRatios[i].ratio), kRatios[i].name);
  }
  EXPECT_EQ(SubsampleRatioName(static_cast<R>(9)), "YCbCrSubsampleRatioUnknown");
}

TEST(ChromaRect, RoundsUpForOddSizes) {
  struct Case {
    Rectangle r;
    R ratio;
    Point size;
  } cases[] = {
      {Rect(0, 0, 640, 480), R::k420, {320, 240}},
      {Rect(0, 0, 5, 3), R::k444, {5, 3}},
      {Rect(0, 0, 5, 3), R::k422, {3, 3}},
      {Rect(0, 0, 5, 3), R::k420, {3, 2}},
      {Rect(0, 0, 5, 3), R::k440, {5, 2}},
      {Rect(0, 0, 5, 3), R::k411, {2, 3}},
      {Rect(0, 0, 5, 3), R::k410, {2, 2}},
      // An odd origin straddles a block on the left too: columns 1..4 touch blocks 0, 1, 2.
      {Rect(1, 1, 5, 3), R::k420, {3, 2}},
      {Rect(3, 0, 9, 1), R::k411, {3, 1}},
      {Rect(-3, -1, 2, 1), R::k420, {3, 2}},
      {Rect(2, 2, 2, 7), R::k420, {0, 0}},
  };
  // Only sizes are compared, not origins. For (-3, -1)-(2, 1) in 4:2:0, columns -3..1 touch blocks
  // -2, -1 and 0 and rows -1..0 touch blocks -1 and 0, hence 3×2. The rectangle without width must
  // give 0×0, although its rows alone would span three blocks.
  for (const Case& c : cases) {
    EXPECT_EQ(ChromaRect(c.r, c.ratio).Size(), c.size) << fmt::format("{} {}", c.r, c.ratio);
  }
}

TEST(NewYCbCr, AllocatesStandardPlanes) {
  auto img = NewYCbCr(Rect(0, 0, 5, 3), R::k420);
  EXPECT_EQ(img->kind(), Kind::YCbCr);
  EXPECT_EQ(img->YStride, 5);
  EXPECT_EQ(img->CStride, 3);
  EXPECT_EQ(img->Y.size(), 15u);
  EXPECT_EQ(img->Cb.size(), 6u);
  EXPECT_EQ(img->Cr.size(), 6u);
  EXPECT_EQ(img->Cb.data() + 6, img->Cr.data());  // one allocation, Y then Cb then Cr
  // Zeroed planes are Y 0, Cb 0, Cr 0: a dark green, opaque.
  EXPECT_EQ(img->At(4, 2), (YCbCrColor{0, 0, 0}.ToColor64()));

  auto a = NewNYCbCrA(Rect(0, 0, 3, 3), R::k422);
  EXPECT_EQ(a->kind(), Kind::NYCbCrA);
  EXPECT_EQ(a->AStride, 3);
  EXPECT_EQ(a->A.size(), 9u);
  EXPECT_EQ(a->CStride, 2);
  // Alpha is zeroed with the other planes, so the premultiplied result is all zero, unlike the
  // opaque colour of the image without alpha.
  EXPECT_EQ(a->At(1, 1), Color64{});  // alpha 0
}

// Every pixel reads the chroma sample of the block that holds it, for every ratio and for
// rectangles with odd, negative origins; every sample lies inside the planes (checked by ASan).
TEST(YCbCr, EachPixelReadsItsChromaBlock) {
  for (const RatioInfo& ri : kRatios) {
    for (Rectangle r : {Rect(0, 0, 7, 5), Rect(-3, -1, 6, 4), Rect(1, 1, 2, 2)}) {
      SCOPED_TRACE(fmt::format("{} {}", ri.name, r));
      auto img = NewYCbCr(r, ri.ratio);
      const Rectangle cr = ChromaRect(r, ri.ratio);
      ASSERT_EQ(img->CStride, cr.Dx());
      // Cb rises and Cr falls, so swapped planes are noticed. The largest plane here has 45
      // samples, so neither pattern wraps and the two are never equal at one index.
      for (size_t i = 0; i < img->Cb.size(); ++i) {
        img->Cb[i] = static_cast<uint8_t>(i);
        img->Cr[i] = static_cast<uint8_t>(200 - i);
      }
      for (size_t i = 0; i < img->Y.size(); ++i) img->Y[i] = static_cast<uint8_t>(3 * i);
      for (int y = r.Min.Y; y < r.Max.Y; ++y) {
        for (int x = r.Min.X; x < r.Max.X; ++x) {
          // In 4:2:0 with r = (-3, -1)-(6, 4), the chroma rectangle is (-2, -1)-(3, 2), 5 wide.
          // Pixel (-1, 1) lies in block (-1, 0), so its index is (0 + 1) * 5 + (-1 + 2) = 6.
          const int ci =
              (FloorDiv(y, ri.bh) - cr.Min.Y) * cr.Dx() + (FloorDiv(x, ri.bw) - cr.Min.X);
          const int yi = (y - r.Min.Y) * r.Dx() + (x - r.Min.X);
          ASSERT_EQ(img->COffset(x, y), ci) << x << "," << y;
          const YCbCrColor want{static_cast<uint8_t>(3 * yi), static_cast<uint8_t>(ci),
                                static_cast<uint8_t>(200 - ci)};
          ASSERT_EQ(img->YCbCrAt(x, y), want) << x << "," << y;
          ASSERT_EQ(img->At(x, y), want.ToColor64());
        }
      }
      // Max is exclusive, so both probes lie just outside. The left one can still share a stored
      // chroma block: in 4:2:0, x = -4 and x = -3 are both in block -2. The zero colour therefore
      // has to come from the bounds.
      EXPECT_EQ(img->At(r.Max.X, r.Min.Y), Color64{});
      EXPECT_EQ(img->At(r.Min.X - 1, r.Min.Y), Color64{});
    }
  }
}

TEST(YCbCr, SubImageSeesTheSameColours) {
  for (const RatioInfo& ri : kRatios) {
    SCOPED_TRACE(ri.name);
    auto img = NewYCbCr(Rect(0, 0, 9, 6), ri.ratio);
    // Products beyond 255 wrap, but the odd multipliers keep the samples within each plane
    // distinct for these sizes.
    for (size_t i = 0; i < img->Y.size(); ++i) img->Y[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < img->Cb.size(); ++i) {
      img->Cb[i] = static_cast<uint8_t>(i * 11);
      img->Cr[i] = static_cast<uint8_t>(i * 13);
    }
    // The corner (3, 1) falls inside a block for every ratio but 4:4:4, so the sub-image must keep
    // absolute coordinates to pair its pixels with the right chroma.
    const Rectangle sr = Rect(3, 1, 8, 6);
    auto sub = img->SubImage(sr);
    EXPECT_EQ(sub->Bounds(), sr);
    EXPECT_EQ(sub->Owner, img->Owner);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 9; ++x) {
        // Pixels that exist in the parent but lie outside `sr` must read as zero, even though the
        // shared planes hold their samples.
        ASSERT_EQ(sub->At(x, y), sr.Contains({x, y}) ? img->At(x, y) : Color64{}) << x << "," << y;
      }
    }
    // A disjoint rectangle gives an empty image, not a null pointer.
    EXPECT_TRUE(img->SubImage(Rect(20, 20, 30, 30))->Bounds().Empty());
  }
}

TEST(NYCbCrA, AlphaIsNotPremultiplied) {
  auto img = NewNYCbCrA(Rect(2, 2, 6, 4), R::k420);
  // With strides 4 and 2, pixel (3, 3) is at Y offset 1 * 4 + 1 = 5, and its chroma block (1, 1)
  // is the first one, offset 0.
  const int yi = img->YOffset(3, 3), ci = img->COffset(3, 3);
  img->Y[yi] = 255;
  img->Cb[ci] = 128;
  img->Cr[ci] = 128;
  img->A[img->AOffset(3, 3)] = 0x80;
  EXPECT_EQ(img->NYCbCrAAt(3, 3), (NYCbCrAColor{255, 128, 128, 0x80}));
  // Y 255 with neutral chroma is white, so each premultiplied channel equals the alpha, 0x80
  // widened to 0x8080.
  EXPECT_EQ(img->At(3, 3), (Color64{0x8080, 0x8080, 0x8080, 0x8080}));

  auto sub = img->SubImage(Rect(3, 3, 10, 10));
  EXPECT_EQ(sub->Bounds(), Rect(3, 3, 6, 4));
  EXPECT_EQ(sub->At(3, 3), img->At(3, 3));
  EXPECT_EQ(sub->AOffset(3, 3), 0);
  EXPECT_EQ(sub->A[0], 0x80);
}

// The layout of a 4×2 I420 frame: Y is bytes 0..7, Cb 8..9, Cr 10..11, chroma stride 2.
TEST(YCbCrView, OverAFrameBuffer) {
  auto frame = std::make_shared<std::vector<uint8_t>>(
      std::vector<uint8_t>{10, 20, 30, 40, 50, 60, 70, 80, 100, 110, 140, 150});
  std::span<uint8_t> f(*frame);
  auto img = NewYCbCrView(f.first(8), f.subspan(8, 2), f.subspan(10, 2), 4, 2, R::k420,
                          Rect(0, 0, 4, 2), frame);
  ASSERT_TRUE(img) << img.error().message();
  // Pixel (3, 1) is Y[1 * 4 + 3] = 80 and uses chroma block (1, 0), the second sample of each
  // chroma plane.
  EXPECT_EQ((*img)->YCbCrAt(3, 1), (YCbCrColor{80, 110, 150}));
  EXPECT_EQ((*img)->YCbCrAt(0, 1), (YCbCrColor{50, 100, 140}));
  (*frame)[0] = 99;  // a view, not a copy
  EXPECT_EQ((*img)->YCbCrAt(0, 0).Y, 99);

  struct Bad {
    const char* name;
    std::span<uint8_t> y, cb, cr;
    int ys, cs;
    R ratio;
  } bad[] = {
      {"short Cr", f.first(8), f.subspan(8, 2), f.subspan(10, 1), 4, 2, R::k420},
      {"short Y", f.first(7), f.subspan(8, 2), f.subspan(10, 2), 4, 2, R::k420},
      {"chroma stride below the chroma width", f.first(8), f.subspan(8, 2), f.subspan(10, 2), 4, 1,
       R::k420},
      {"4:4:4 chroma cannot fit", f.first(8), f.subspan(8, 2), f.subspan(10, 2), 4, 4, R::k444},
      {"unknown ratio", f.first(8), f.subspan(8, 2), f.subspan(10, 2), 4, 2, static_cast<R>(6)},
  };
  // The 4:4:4 case also raises the chroma stride to 4, so that the plane length is what fails: 4×2
  // samples need 8 bytes and each plane has 2.
  for (const Bad& b : bad) {
    auto r = NewYCbCrView(b.y, b.cb, b.cr, b.ys, b.cs, b.ratio, Rect(0, 0, 4, 2), frame);
    EXPECT_FALSE(r) << b.name;
  }
  // The other planes are valid; only alpha is one byte short of the 4 * 2 it needs.
  auto noAlpha = NewNYCbCrAView(f.first(8), f.subspan(8, 2), f.subspan(10, 2), f.first(7), 4, 2, 4,
                                R::k420, Rect(0, 0, 4, 2), frame);
  EXPECT_FALSE(noAlpha);
}

}  // namespace
}  // namespace lumora::image
