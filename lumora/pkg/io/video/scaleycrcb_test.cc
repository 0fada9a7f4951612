/*
 * Checks the fast nearest-neighbour and box scalers by running them on small or random images and
 * comparing the destination bytes with hand-worked values or with a slow per-pixel model. Random
 * input comes from fixed seeds, so a failing case repeats on the next run. Further tests cover
 * what the model leaves out: clipping, sub-images, growth of a short destination, refused image
 * kinds, use before main and concurrent calls. The YCbCr view is tested as a colour accessor
 * first, then as source and destination of a three-plane scale.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/video/scale.h"

namespace lumora::video {
namespace {

using image::Rect;
using image::Rectangle;

// Takes one generator draw per byte and keeps its low eight bits. The same n and seed give the
// same bytes, which lets callers name a data set by its seed.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// `pix` is row by row without padding and must not be longer than the image's `Pix`, because
// std::copy checks no length on the destination.
std::shared_ptr<image::Gray> GrayOf(int w, int h, const std::vector<uint8_t>& pix) {
  auto g = image::NewGray(Rect(0, 0, w, h));
  std::copy(pix.begin(), pix.end(), g->Pix.begin());
  return g;
}

// Copies the span into a vector, which has the operator== that std::span lacks and stays valid
// after the image is gone.
std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// The mapping of the fast scalers, written as plainly as possible: pixel by pixel, with each
// box found by testing every source index.
std::vector<uint8_t> Reference(bool box, const uint8_t* src, int ch, int sw, int sh, int sstride,
                               int dw, int dh) {
  std::vector<uint8_t> out(size_t(dw) * dh * ch);
  auto indices = [box](int t, int dn, int sn) {
    std::vector<int> v;
    // Decided per axis. An enlarged axis has fewer source indices than targets, so testing s * dn
    // / sn would leave some targets with no sample and a division by zero below. With sn >= dn
    // each target gets at least one index: 3 to 2 maps s = 0, 1, 2 to 0, 0, 1, giving boxes of two
    // and one.
    if (!box || sn < dn) {
      // Multiplies before dividing, in 64 bits so that large sizes cannot overflow. For 4 to 2,
      // targets 0 and 1 give 0 and 1 * 4 / 2 = 2.
      v.push_back(int(int64_t{t} * sn / dn));
    } else {
      for (int s = 0; s < sn; ++s) {
        if (int64_t{s} * dn / sn == t) v.push_back(s);
      }
    }
    return v;
  };
  for (int ty = 0; ty < dh; ++ty) {
    for (int tx = 0; tx < dw; ++tx) {
      const std::vector<int> xs = indices(tx, dw, sw), ys = indices(ty, dh, sh);
      for (int c = 0; c < ch; ++c) {
        // Wide enough for big boxes: 1024 samples of 255 add up to 261120, well past 16 bits.
        uint64_t sum = 0;
        for (int sy : ys) {
          for (int sx : xs) sum += src[size_t(sy) * sstride + size_t(sx) * ch + c];
        }
        // Integer division drops the fraction, which the scalers must match exactly: samples 1, 1,
        // 2 give 4 / 3 = 1.
        out[(size_t(ty) * dw + tx) * ch + c] = uint8_t(sum / (xs.size() * ys.size()));
      }
    }
  }
  return out;
}

// `src` and `want` are packed gray rows of sw by sh and dw by dh bytes. `scaler` points at one of
// the namespace-level scalers and is not owned.
struct SmallCase {
  std::string name;
  const Scaler* scaler;
  int sw, sh;
  std::vector<uint8_t> src;
  int dw, dh;
  std::vector<uint8_t> want;
};

TEST(FastScalersTest, SmallGrayCases) {
  // The averages can be followed by hand: in 4x2 to 2x1 the left box is (10 + 20 + 50 + 60) / 4 =
  // 35 and the right one (30 + 40 + 70 + 80) / 4 = 55.
  const std::vector<SmallCase> cases = {
      {"NN 4x4 to 2x2 takes rows and columns 0 and 2",
       &ScalerFastNearestNeighbor,
       4,
       4,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       2,
       2,
       {0, 2, 8, 10}},
      {"NN 2x1 to 4x1", &ScalerFastNearestNeighbor, 2, 1, {10, 20}, 4, 1, {10, 10, 20, 20}},
      {"box 4x2 to 2x1 averages",
       &ScalerFastBoxSampling,
       4,
       2,
       {10, 20, 30, 40, 50, 60, 70, 80},
       2,
       1,
       {35, 55}},
      {"box 2x2 to 4x4 is nearest",
       &ScalerFastBoxSampling,
       2,
       2,
       {1, 2, 3, 4},
       4,
       4,
       {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}},
      {"box 16x16 of 255",
       &ScalerFastBoxSampling,
       16,
       16,
       std::vector<uint8_t>(256, 255),
       1,
       1,
       {255}},
      {"box 32x32 of 255 (1024 samples)",
       &ScalerFastBoxSampling,
       32,
       32,
       std::vector<uint8_t>(1024, 255),
       1,
       1,
       {255}},
      {"box truncates", &ScalerFastBoxSampling, 3, 1, {1, 1, 2}, 1, 1, {1}},
      {"box reducing one axis, enlarging the other, fills every row",
       &ScalerFastBoxSampling,
       4,
       1,
       {10, 20, 30, 40},
       2,
       3,
       {15, 35, 15, 35, 15, 35}},
  };
  for (const SmallCase& c : cases) {
    auto src = GrayOf(c.sw, c.sh, c.src);
    auto dst = image::NewGray(Rect(0, 0, c.dw, c.dh));
    c.scaler->Scale(*dst, dst->Rect, *src, src->Rect, Op::Src, nullptr);
    EXPECT_EQ(Bytes(dst->Pix), c.want) << c.name;
    // Op and options are ignored.
    auto again = image::NewGray(Rect(0, 0, c.dw, c.dh));
    // Differs from the first call in both the operator and a non-null options object holding a 1x1
    // alpha image. The fresh destination keeps the first call's bytes from satisfying the second
    // check.
    const Options opts{image::NewAlpha(Rect(0, 0, 1, 1)), {}, nullptr, {}};
    c.scaler->Scale(*again, again->Rect, *src, src->Rect, Op::Over, &opts);
    EXPECT_EQ(Bytes(again->Pix), c.want) << c.name;
  }
}

// Random sizes, both channel counts, both scalers, including boxes past 257 samples.
TEST(FastScalersTest, MatchTheReferenceMapping) {
  std::mt19937 rng(7);
  struct Size {
    int sw, sh, dw, dh;
  };
  // 257 samples of 255 make 65535, the largest 16-bit sum, so the 900-sample box of 300x3 to 1x1
  // and the 400-sample boxes of 40x40 to 2x2 need wider accumulation.
  std::vector<Size> sizes = {{1920 / 8, 1080 / 8, 640 / 8, 360 / 8},
                             {300, 3, 1, 1},
                             {40, 40, 2, 2},  // 400 samples per box
                             {5, 7, 5, 7},
                             {1, 1, 3, 2},
                             // Whole-number column steps over rows long enough for vector code.
                             {97, 5, 97, 5},
                             {2 * 97, 5, 97, 5},
                             {3 * 97, 5, 97, 5},
                             {4 * 97, 5, 97, 5},
                             {5 * 97, 5, 97, 5},
                             // 3:2 reductions (boxes of 2 and 1 samples in turn), even and odd.
                             {3 * 50, 3 * 4, 2 * 50, 2 * 4},
                             {3 * 50 + 2, 3 * 3 + 2, 2 * 50 + 1, 2 * 3 + 1},
                             {1920 / 8, 1080 / 8, 1280 / 8, 720 / 8}};
  for (int i = 0; i < 60; ++i) {
    // Yields 1 to 40, never an empty axis. The braced list below evaluates its calls left to
    // right, so the sizes are the same on each run.
    auto d = [&rng](int hi) { return 1 + int(rng() % unsigned(hi)); };
    sizes.push_back({d(40), d(40), d(40), d(40)});
  }
  for (const Size& s : sizes) {
    for (bool box : {false, true}) {
      const Scaler& scaler = box ? ScalerFastBoxSampling : ScalerFastNearestNeighbor;
      // Gray.
      auto g = image::NewGray(Rect(0, 0, s.sw, s.sh));
      // The seed comes from the generator that also drew the sizes, so adding or reordering random
      // cases changes the pixel data of the later ones.
      const std::vector<uint8_t> gp = Random(g->Pix.size(), rng());
      std::copy(gp.begin(), gp.end(), g->Pix.begin());
      auto gd = image::NewGray(Rect(0, 0, s.dw, s.dh));
      scaler.Scale(*gd, gd->Rect, *g, g->Rect, Op::Src, nullptr);
      ASSERT_EQ(Bytes(gd->Pix), Reference(box, gp.data(), 1, s.sw, s.sh, s.sw, s.dw, s.dh))
          << "gray box=" << box << " " << s.sw << "x" << s.sh << " to " << s.dw << "x" << s.dh;
      // RGBA.
      auto r = image::NewRGBA(Rect(0, 0, s.sw, s.sh));
      const std::vector<uint8_t> rp = Random(r->Pix.size(), rng());
      std::copy(rp.begin(), rp.end(), r->Pix.begin());
      auto rd = image::NewRGBA(Rect(0, 0, s.dw, s.dh));
      scaler.Scale(*rd, rd->Rect, *r, r->Rect, Op::Src, nullptr);
      ASSERT_EQ(Bytes(rd->Pix), Reference(box, rp.data(), 4, s.sw, s.sh, 4 * s.sw, s.dw, s.dh))
          << "rgba box=" << box << " " << s.sw << "x" << s.sh << " to " << s.dw << "x" << s.dh;
    }
  }
}

// The named scalers are constant-initialised: code that runs before main may use them.
const std::vector<uint8_t> kScaledAtStartUp = [] {
  auto src = GrayOf(4, 2, {10, 20, 30, 40, 50, 60, 70, 80});
  auto dst = image::NewGray(Rect(0, 0, 2, 1));
  ScalerFastBoxSampling.Scale(*dst, dst->Rect, *src, src->Rect, Op::Src, nullptr);
  return Bytes(dst->Pix);
}();

TEST(FastScalersTest, UsableAtStartUp) {
  EXPECT_EQ(kScaledAtStartUp, (std::vector<uint8_t>{35, 55}));
}

TEST(FastScalersTest, NoSumLeaksFromOneCallIntoTheNext) {
  // The bright image has to go first. If its sums of 4 * 200 stayed behind, the dim result would
  // be (800 + 40) / 4 = 210 instead of 10.
  auto bright = GrayOf(4, 4, std::vector<uint8_t>(16, 200));
  auto dim = GrayOf(4, 4, std::vector<uint8_t>(16, 10));
  auto a = image::NewGray(Rect(0, 0, 2, 2));
  auto b = image::NewGray(Rect(0, 0, 2, 2));
  ScalerFastBoxSampling.Scale(*a, a->Rect, *bright, bright->Rect, Op::Src, nullptr);
  ScalerFastBoxSampling.Scale(*b, b->Rect, *dim, dim->Rect, Op::Src, nullptr);
  EXPECT_EQ(Bytes(a->Pix), std::vector<uint8_t>(4, 200));
  EXPECT_EQ(Bytes(b->Pix), std::vector<uint8_t>(4, 10));
}

// Sub-images: rectangles off the origin, strides wider than the rows. Only dr is written.
TEST(FastScalersTest, SubImagesAreAddressedThroughTheirRectangles) {
  for (bool box : {false, true}) {
    const Scaler& scaler = box ? ScalerFastBoxSampling : ScalerFastNearestNeighbor;
    auto big = image::NewRGBA(Rect(0, 0, 20, 16));
    const std::vector<uint8_t> bp = Random(big->Pix.size(), 3);
    std::copy(bp.begin(), bp.end(), big->Pix.begin());
    const Rectangle sr = Rect(3, 5, 15, 14);  // 12x9
    auto src = big->SubImage(sr);

    auto canvas = image::NewRGBA(Rect(-4, -2, 10, 9));
    // A marker value over the whole canvas, so that a write outside `dr` shows up in the pixel
    // loop below.
    std::fill(canvas->Pix.begin(), canvas->Pix.end(), 0x77);
    const Rectangle dr = Rect(-1, 0, 4, 4);  // 5x4
    auto dst = canvas->SubImage(dr);
    // Both rectangles are given in the coordinates of the parent images, negative ones included,
    // not relative to the sub-images' own corners.
    scaler.Scale(*dst, dr, *src, sr, Op::Src, nullptr);

    // The model knows no rectangles, so it starts at the byte of pixel (3, 5) and steps by the
    // parent's stride, skipping the columns outside the 12x9 area.
    const std::vector<uint8_t> want =
        Reference(box, &big->Pix[size_t(big->PixOffset(3, 5))], 4, 12, 9, big->Stride, 5, 4);
    for (int y = canvas->Rect.Min.Y; y < canvas->Rect.Max.Y; ++y) {
      for (int x = canvas->Rect.Min.X; x < canvas->Rect.Max.X; ++x) {
        const uint8_t* p = canvas->PixelAt(x, y);
        for (int c = 0; c < 4; ++c) {
          // `want` is packed 5 pixels wide, so canvas pixel (0, 1) is read from (1 * 5 + 1) * 4 =
          // byte 24. Subtracting the corner before the cast keeps the index non-negative inside
          // `dr`.
          const uint8_t expect =
              dr.Contains({x, y}) ? want[(size_t(y - dr.Min.Y) * 5 + size_t(x - dr.Min.X)) * 4 + c]
                                  : 0x77;
          ASSERT_EQ(p[c], expect) << "box=" << box << " at " << x << "," << y;
        }
      }
    }
  }
}

// Rectangles reaching outside the images: nothing outside the destination is written, samples
// outside the source do not exist.
TEST(FastScalersTest, RectanglesOutsideTheImagesAreClipped) {
  std::vector<uint8_t> v(16);
  // Each pixel holds its own index, y * 4 + x, so the expected values below tell which source
  // pixels were read.
  for (int i = 0; i < 16; ++i) v[i] = uint8_t(i);
  auto src = GrayOf(4, 4, v);
  {
    auto dst = GrayOf(4, 2, std::vector<uint8_t>(8, 99));
    // Source columns 0, 2, 4, 6 of which 4 and 6 do not exist.
    ScalerFastNearestNeighbor.Scale(*dst, dst->Rect, *src, Rect(0, 0, 8, 4), Op::Src, nullptr);
    EXPECT_EQ(Bytes(dst->Pix), (std::vector<uint8_t>{0, 2, 99, 99, 8, 10, 99, 99}));
  }
  {
    auto dst = GrayOf(2, 1, std::vector<uint8_t>(2, 99));
    // Boxes of four columns by four rows: the first holds no existing sample and keeps its
    // value, the second the whole image.
    ScalerFastBoxSampling.Scale(*dst, dst->Rect, *src, Rect(-4, 0, 4, 4), Op::Src, nullptr);
    EXPECT_EQ(Bytes(dst->Pix), (std::vector<uint8_t>{99, 120 / 16}));
    // Partly existing boxes average what exists: columns 0, 1 and 2, 3.
    ScalerFastBoxSampling.Scale(*dst, dst->Rect, *src, Rect(-2, 0, 6, 4), Op::Src, nullptr);
    // The divisor is the number of existing samples, 8, not the full box of 16: 52 / 8 = 6 and 68
    // / 8 = 8.
    EXPECT_EQ(Bytes(dst->Pix), (std::vector<uint8_t>{(0 + 1 + 4 + 5 + 8 + 9 + 12 + 13) / 8,
                                                     (2 + 3 + 6 + 7 + 10 + 11 + 14 + 15) / 8}));
  }
  for (const Scaler* s : {&ScalerFastNearestNeighbor, &ScalerFastBoxSampling}) {
    auto dst = GrayOf(2, 2, std::vector<uint8_t>(4, 99));
    // dr four times the destination: only its top-left quarter exists.
    s->Scale(*dst, Rect(0, 0, 4, 4), *src, src->Rect, Op::Src, nullptr);
    // The ratio comes from the full `dr`, here 1:1, and clipping only limits what is written.
    // Scaling to the clipped 2x2 area instead would give 0, 2, 8, 10 for nearest neighbour.
    EXPECT_EQ(Bytes(dst->Pix), (std::vector<uint8_t>{0, 1, 4, 5}));
    // Entirely outside.
    s->Scale(*dst, Rect(10, 10, 14, 14), *src, src->Rect, Op::Src, nullptr);
    s->Scale(*dst, dst->Rect, *src, Rect(-10, -10, -6, -6), Op::Src, nullptr);
    EXPECT_EQ(Bytes(dst->Pix), (std::vector<uint8_t>{0, 1, 4, 5}));
  }
}

TEST(FastScalersTest, ShortDestinationArraysAreExtendedKeepingTheirBytes) {
  auto src = GrayOf(2, 2, {1, 2, 3, 4});
  image::Gray dst;
  // Four bytes cover two rows of stride 2, while the rectangle claims four rows. The scale below
  // targets rows 2 and 3, which lie wholly past the end of the array.
  image::Bytes b = image::MakeBytes(4);
  std::fill(b.span.begin(), b.span.end(), 9);
  dst.Pix = b.span;
  dst.Owner = b.owner;
  dst.Stride = 2;
  dst.Rect = Rect(0, 0, 2, 4);
  ScalerFastNearestNeighbor.Scale(dst, Rect(0, 2, 2, 4), *src, src->Rect, Op::Src, nullptr);
  ASSERT_EQ(dst.Pix.size(), 8u);
  // The extended array is new storage, so the holder of the old one does not see the scaled rows.
  // `b` keeps the old owner alive, which makes comparing the two meaningful.
  EXPECT_NE(dst.Owner, b.owner);
  EXPECT_EQ(Bytes(dst.Pix), (std::vector<uint8_t>{9, 9, 9, 9, 1, 2, 3, 4}));
}

// EXPECT_DEATH runs its statement in a child process and searches the error output for the
// pattern, so the images here remain usable from one check to the next.
TEST(FastScalersDeathTest, UnhandledKindsStop) {
  auto ycc = image::NewYCbCr(Rect(0, 0, 4, 4), image::YCbCrSubsampleRatio::k420);
  auto gray = image::NewGray(Rect(0, 0, 2, 2));
  auto rgba = image::NewRGBA(Rect(0, 0, 4, 4));
  EXPECT_DEATH(
      ScalerFastNearestNeighbor.Scale(*gray, gray->Rect, *ycc, ycc->Rect, Op::Src, nullptr),
      "unimplemented");
  EXPECT_DEATH(ScalerFastBoxSampling.Scale(*gray, gray->Rect, *ycc, ycc->Rect, Op::Src, nullptr),
               "unimplemented");
  EXPECT_DEATH(
      ScalerFastNearestNeighbor.Scale(*gray, gray->Rect, *rgba, rgba->Rect, Op::Src, nullptr),
      "destination of kind Gray for a source of kind RGBA");
  // The wrapped planes get past the "unimplemented" stop for a bare YCbCr source, but are still
  // refused when the destination is plain gray.
  rgbLikeYCbCr planes(*ycc);
  EXPECT_DEATH(
      ScalerFastBoxSampling.Scale(*gray, gray->Rect, planes, planes.Bounds(), Op::Src, nullptr),
      "destination of kind Gray for a source of kind Other");
}

TEST(RGBLikeYCbCrTest, ColourAndSet) {
  auto ycc = image::NewYCbCr(Rect(0, 0, 4, 2), image::YCbCrSubsampleRatio::k420);
  // The view refers to the planes of `ycc` rather than copying them: bytes stored in `ycc`
  // afterwards show through `At`, and `Set` writes back into it.
  rgbLikeYCbCr v(*ycc);
  EXPECT_EQ(v.Bounds(), Rect(0, 0, 4, 2));
  EXPECT_EQ(v.cb.Rect, Rect(0, 0, 2, 1));
  ycc->Y[0] = 16;
  ycc->Cb[0] = 128;
  ycc->Cr[0] = 128;
  // Y, Cb and Cr appear as red, green and blue. Multiplying by 0x101 repeats the byte in both
  // halves, so 16 becomes 0x1010 and 255 would become 0xFFFF.
  EXPECT_EQ(v.At(0, 0), (image::Color64{16 * 0x101, 128 * 0x101, 128 * 0x101, 0xFFFF}));
  // (3, 1) is outside the chroma planes' rectangle: green and blue are 0.
  ycc->Y[7] = 50;
  EXPECT_EQ(v.At(3, 1), (image::Color64{50 * 0x101, 0, 0, 0xFFFF}));
  EXPECT_EQ(v.At(4, 0), image::Color64{});

  // Only the high byte of each 16-bit channel is stored. Chroma is addressed with the same x and y
  // as luma, without halving, so (1, 0) lands in Cb[1] and Cr[1].
  v.Set(1, 0, {0x1234, 0x5678, 0x9ABC, 0xFFFF});
  EXPECT_EQ(ycc->Y[1], 0x12);
  EXPECT_EQ(ycc->Cb[1], 0x56);
  EXPECT_EQ(ycc->Cr[1], 0x9A);
  v.Set(2, 1, {0x1234, 0x5678, 0x9ABC, 0xFFFF});  // only y holds it
  EXPECT_EQ(ycc->Y[6], 0x12);
  EXPECT_EQ(Bytes(ycc->Cb), (std::vector<uint8_t>{128, 0x56}));
}

// One call scales the three planes of a 4:2:0 image: each as the gray scaler would on its own.
TEST(RGBLikeYCbCrTest, FastScalersScaleEachPlane) {
  for (const Scaler* s : {&ScalerFastNearestNeighbor, &ScalerFastBoxSampling}) {
    auto in = image::NewYCbCr(Rect(0, 0, 30, 18), image::YCbCrSubsampleRatio::k420);
    const std::vector<uint8_t> y = Random(in->Y.size(), 1), cb = Random(in->Cb.size(), 2),
                               cr = Random(in->Cr.size(), 3);
    std::copy(y.begin(), y.end(), in->Y.begin());
    std::copy(cb.begin(), cb.end(), in->Cb.begin());
    std::copy(cr.begin(), cr.end(), in->Cr.begin());
    // Halving both chroma axes gives 15x9 planes in and 5x3 out, so luma and chroma all shrink by
    // exactly three.
    auto out = image::NewYCbCr(Rect(0, 0, 10, 6), image::YCbCrSubsampleRatio::k420);
    rgbLikeYCbCr src(*in), dst(*out);
    s->Scale(dst, dst.Bounds(), src, src.Bounds(), Op::Src, nullptr);
    const bool box = s == &ScalerFastBoxSampling;
    EXPECT_EQ(Bytes(out->Y), Reference(box, y.data(), 1, 30, 18, 30, 10, 6));
    EXPECT_EQ(Bytes(out->Cb), Reference(box, cb.data(), 1, 15, 9, 15, 5, 3));
    EXPECT_EQ(Bytes(out->Cr), Reference(box, cr.data(), 1, 15, 9, 15, 5, 3));
  }
}

TEST(FastLoopsTest, RawLoopsWriteRowsAtTheirStride) {
  const std::vector<uint8_t> src = Random(6 * 4 * 4, 5);
  for (bool box : {false, true}) {
    std::vector<uint8_t> dst(3 * 16, 0xEE);  // three rows of 2 pixels, 16 bytes apart
    // Handed over empty, so the box loop has to size the accumulator itself.
    std::vector<uint32_t> acc;
    if (box) {
      fastBoxSampling(dst.data(), src.data(), 4, 2, 3, 16, 6, 4, 24, acc);
    } else {
      fastNearestNeighbor(dst.data(), src.data(), 4, 2, 3, 16, 6, 4, 24);
    }
    const std::vector<uint8_t> want = Reference(box, src.data(), 4, 6, 4, 24, 2, 3);
    for (int r = 0; r < 3; ++r) {
      for (int i = 0; i < 16; ++i) {
        // Two RGBA pixels fill 8 of the 16 bytes in a row. The other 8 must keep 0xEE, which shows
        // that the loops do not write into row padding.
        ASSERT_EQ(dst[r * 16 + i], i < 8 ? want[r * 8 + i] : 0xEE) << box << " " << r << " " << i;
      }
    }
  }
}

// Many calls at once share the accumulator pool; each must see only its own sums.
TEST(FastScalersTest, ConcurrentBoxSampling) {
  std::vector<std::thread> threads;
  // One slot per thread, never resized while they run, so the increments need no lock.
  std::vector<int> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 40; ++i) {
        // Widths of 20 to 27 and heights of 9 to 13 mix different image sizes among the calls
        // running at once.
        const int sw = 20 + t, sh = 9 + i % 5;
        auto src = image::NewRGBA(Rect(0, 0, sw, sh));
        const std::vector<uint8_t> p = Random(src->Pix.size(), uint32_t(t * 100 + i));
        std::copy(p.begin(), p.end(), src->Pix.begin());
        auto dst = image::NewRGBA(Rect(0, 0, 7, 4));
        ScalerFastBoxSampling.Scale(*dst, dst->Rect, *src, src->Rect, Op::Src, nullptr);
        if (Bytes(dst->Pix) != Reference(true, p.data(), 4, sw, sh, 4 * sw, 7, 4)) ++failures[t];
      }
    });
  }
  // Joining makes the counts visible to this thread before they are read, and destroying a
  // std::thread that is still joinable would terminate the process.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace lumora::video
