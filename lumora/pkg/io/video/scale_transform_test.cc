/*
 * Checks the transform that wraps a frame reader in one returning resized frames. A seeded fill
 * provides repeatable noise and a small frame source feeds it through the transform. For noise
 * frames, the expected bytes come from running the same scaler directly, or from an equivalent
 * planar frame, so the tests cover format choice, plane handling, buffer reuse, frame release and
 * errors rather than the scaling arithmetic itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "lumora/base/stream.h"
#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/video/convert.h"
#include "lumora/pkg/io/video/scale.h"

namespace lumora::video {
namespace {

using image::Rect;

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
// Different seeds per frame or plane make a mix-up visible.
void Fill(std::span<uint8_t> s, uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint8_t& b : s) b = static_cast<uint8_t>(rng());
}

// Hands out the given frames in turn, counting releases, then end of stream.
struct Source {
  std::vector<ImagePtr> frames;
  size_t next = 0;
  int released = 0;
  ReaderPtr Reader() {
    // The lambdas hold this, so the Source must stay in place and outlive the reader and its
    // release functions.
    return NewReaderFunc([this]() -> ReadResult {
      if (next >= frames.size()) return {nullptr, NoRelease, base::ErrEOF};
      return {frames[next++], [this] { ++released; }, {}};
    });
  }
};

// A span has no equality operator; vectors compare both length and contents.
std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(ScaleTransformTest, RGBAFramesIntoOneImage) {
  Source src;
  for (uint32_t seed : {1u, 2u}) {
    auto f = image::NewRGBA(Rect(0, 0, 24, 18));
    Fill(f->Pix, seed);
    src.frames.push_back(f);
  }
  // 24x18 to 8x6 is 3:1 on both axes, so each output pixel averages a box of nine source pixels.
  ReaderPtr r = Scale(8, 6, ScalerFastBoxSampling)(src.Reader());
  const uint8_t* storage = nullptr;
  image::Image* first = nullptr;
  for (const ImagePtr& in : src.frames) {
    ReadResult res = r->Read();
    ASSERT_FALSE(res.err) << res.err.message();
    auto out = std::dynamic_pointer_cast<image::RGBA>(res.value);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Rect, Rect(0, 0, 8, 6));
    if (first == nullptr) {
      first = out.get();
      storage = out->Pix.data();
    }
    // Both reads must return the same image and pixel array. A second Read therefore overwrites
    // the first result, which is why each frame is compared inside the loop.
    EXPECT_EQ(out.get(), first);
    EXPECT_EQ(out->Pix.data(), storage);
    auto want = image::NewRGBA(Rect(0, 0, 8, 6));
    ScalerFastBoxSampling.Scale(*want, want->Rect, *in, in->Bounds(), Op::Src, nullptr);
    EXPECT_EQ(Bytes(out->Pix), Bytes(want->Pix));
  }
  EXPECT_EQ(src.released, 2);
  EXPECT_EQ(r->Read().err, base::ErrEOF);
}

TEST(ScaleTransformTest, YCbCrKeepsItsRatioAndScalesEachPlane) {
  for (const Scaler* s : {&ScalerFastNearestNeighbor, &ScalerBiLinear}) {
    // Odd sizes exercise chroma rounding: 33x20 at 4:2:0 has 17x10 chroma planes, and 11x7 has
    // 6x4.
    auto in = image::NewYCbCr(Rect(0, 0, 33, 20), image::YCbCrSubsampleRatio::k420);
    Fill(in->Y, 3);
    Fill(in->Cb, 4);
    Fill(in->Cr, 5);
    Source src{{in}};
    ReadResult res = Scale(11, 7, *s)(src.Reader())->Read();
    ASSERT_FALSE(res.err) << res.err.message();
    auto out = std::dynamic_pointer_cast<image::YCbCr>(res.value);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->SubsampleRatio, image::YCbCrSubsampleRatio::k420);
    EXPECT_EQ(out->Rect, Rect(0, 0, 11, 7));
    // Chroma rows must be tightly packed, because the check below compares the whole plane with a
    // Gray image.
    ASSERT_EQ(out->CStride, 6);

    // Copies a plane row by row into a Gray image, dropping any stride padding.
    auto plane = [](std::span<uint8_t> pix, int stride, image::Rectangle r) {
      auto g = image::NewGray(r);
      for (int y = 0; y < r.Dy(); ++y) {
        std::copy_n(pix.begin() + y * stride, r.Dx(), g->Pix.begin() + y * r.Dx());
      }
      return g;
    };
    auto check = [&](std::span<uint8_t> got, std::span<uint8_t> from, int stride,
                     image::Rectangle sr, image::Rectangle dr) {
      auto want = image::NewGray(dr);
      auto srcPlane = plane(from, stride, sr);
      s->Scale(*want, dr, *srcPlane, sr, Op::Src, nullptr);
      EXPECT_EQ(Bytes(got), Bytes(want->Pix));
    };
    check(out->Y, in->Y, in->YStride, in->Rect, out->Rect);
    check(out->Cb, in->Cb, in->CStride, Rect(0, 0, 17, 10), Rect(0, 0, 6, 4));
    check(out->Cr, in->Cr, in->CStride, Rect(0, 0, 17, 10), Rect(0, 0, 6, 4));
  }
}

// Interleaved camera frames scale as their 4:2:2 planes do.
TEST(ScaleTransformTest, InterleavedFramesScaleAsTheir422Planes) {
  // YUY2 stores two pixels in four bytes, so a row of 34 pixels takes 4 x 17 = 68 bytes.
  image::Bytes b = image::MakeBytes(size_t(4) * 17 * 20);
  Fill(b.span, 6);
  auto in = image::NewYCbCrPackedView(b.span, 4 * 17, image::YCbCrPackedOrder::YUY2,
                                      Rect(0, 0, 34, 20), b.owner);
  ASSERT_TRUE(in.has_value());
  image::YCbCr planes;
  imageToYCbCr(&planes, **in);
  auto planar = std::make_shared<image::YCbCr>(planes);
  for (const Scaler* s : {&ScalerFastNearestNeighbor, &ScalerBiLinear}) {
    Source a{{*in}}, c{{planar}};
    ReadResult got = Scale(11, 7, *s)(a.Reader())->Read();
    ReadResult want = Scale(11, 7, *s)(c.Reader())->Read();
    ASSERT_FALSE(got.err) << got.err.message();
    ASSERT_FALSE(want.err) << want.err.message();
    auto g = std::dynamic_pointer_cast<image::YCbCr>(got.value);
    auto w = std::dynamic_pointer_cast<image::YCbCr>(want.value);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(g->SubsampleRatio, image::YCbCrSubsampleRatio::k422);
    EXPECT_EQ(Bytes(g->Y), Bytes(w->Y));
    EXPECT_EQ(Bytes(g->Cb), Bytes(w->Cb));
    EXPECT_EQ(Bytes(g->Cr), Bytes(w->Cr));
  }
}

// A flat colour stays the same under any normalised filter, and alpha 255 makes premultiplied and
// plain values equal, so one exact colour serves both scalers.
TEST(ScaleTransformTest, OtherKindsBecomeRGBA) {
  auto in = image::NewNRGBA(Rect(0, 0, 10, 10));
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) in->SetNRGBA(x, y, {200, 20, 90, 255});
  }
  for (const Scaler* s : {&ScalerFastNearestNeighbor, &ScalerCatmullRom}) {
    Source src{{in}};
    ReadResult res = Scale(4, 3, *s)(src.Reader())->Read();
    ASSERT_FALSE(res.err) << res.err.message();
    auto out = std::dynamic_pointer_cast<image::RGBA>(res.value);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Rect, Rect(0, 0, 4, 3));
    EXPECT_EQ(out->RGBAAt(3, 2), (image::RGBAColor{200, 20, 90, 255}));
  }
}

TEST(ScaleTransformTest, Errors) {
  const Error upstream = NewError("camera gone");
  int calls = 0;
  // Successive reads give an upstream error, a null image without error, an empty image, then
  // valid frames.
  ReaderPtr failing = NewReaderFunc([&]() -> ReadResult {
    ++calls;
    if (calls == 1) return {nullptr, NoRelease, upstream};
    if (calls == 2) return {nullptr, NoRelease, {}};
    if (calls == 3) return {image::NewRGBA(image::Rectangle{}), NoRelease, {}};
    return {image::NewGray(Rect(0, 0, 4, 4)), NoRelease, {}};
  });
  ReaderPtr r = Scale(2, 2, ScalerBiLinear)(failing);
  ReadResult res = r->Read();
  EXPECT_EQ(res.err, upstream);
  EXPECT_EQ(res.value, nullptr);
  res = r->Read();
  EXPECT_EQ(res.err.message(), "video: Scale: no image");
  res = r->Read();
  // Only the presence of an error is checked for the empty image, not its wording.
  EXPECT_TRUE(res.err);
  EXPECT_EQ(res.value, nullptr);
  res = r->Read();  // still usable
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.value->Bounds(), Rect(0, 0, 2, 2));

  // The last pair has valid sides but 2^40 pixels, so the product must be checked too.
  for (auto [w, h] : {std::pair{0, 5}, std::pair{5, -1}, std::pair{1 << 20, 1 << 20}}) {
    int reads = 0;
    ReaderPtr bad = Scale(w, h, ScalerFastBoxSampling)(NewReaderFunc([&]() -> ReadResult {
      ++reads;
      return {image::NewGray(Rect(0, 0, 4, 4)), NoRelease, {}};
    }));
    res = bad->Read();
    EXPECT_EQ(res.err.message(), fmt::format("video: Scale: cannot scale to {}x{}", w, h));
    // A bad size is reported by Read before any source frame is taken.
    EXPECT_EQ(reads, 0);
  }
}

}  // namespace
}  // namespace lumora::video
