/*
 * Checks colour conversion by comparing converter output with samples worked out one pixel or
 * block at a time in plain code. Source images are built from seeded random bytes, wrapped as
 * readers that repeat one frame or play a list, and pulled through `ToI420`; `imageToYCbCr` and
 * `imageToRGBA` are also called directly. The parameterised suite crosses rectangles with source
 * kinds and recomputes each expected sample from the source, so the source must still be intact
 * after the conversion. Several tests compare plane pointers as well as bytes, because which
 * planes are shared and which are the converter's own is part of the contract.
 */
#include "lumora/pkg/io/video/convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/video/broadcast.h"

namespace lumora::video {
namespace {

using image::Rect;
using image::Rectangle;
using image::YCbCrSubsampleRatio;

// The seed fixes the sequence, so a failing comparison can be reproduced; giving each plane a
// different seed makes swapped planes show up as wrong samples.
void Fill(std::span<uint8_t> s, uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint8_t& b : s) b = static_cast<uint8_t>(rng());
}

// A reader that hands out the given frames in turn, then io::ErrEOF.
ReaderPtr Frames(std::vector<ReadResult> frames) {
  // The position lives on the heap because the lambda's call operator is const and could not
  // advance a captured counter; copies of the lambda also share the one position.
  auto i = std::make_shared<size_t>(0);
  return NewReaderFunc([frames = std::move(frames), i]() -> ReadResult {
    if (*i >= frames.size()) return {nullptr, NoRelease, base::ErrEOF};
    return frames[(*i)++];
  });
}
// Hands out the same image object on each call and never ends, so a converter that wrote into its
// input would spoil its own next frame.
ReaderPtr Repeat(ImagePtr img) {
  return NewReaderFunc([img] { return ReadResult{img, NoRelease, {}}; });
}

// Interleaved 4:2:2 over `full` with random groups and rows wider than needed, viewed at `sub`.
std::shared_ptr<image::YCbCrPacked> PackedOf(Rectangle full, Rectangle sub,
                                             image::YCbCrPackedOrder order, uint32_t seed) {
  // A group of 4 bytes carries two pixels, so the chroma width is the number of groups in a row.
  // The 8 extra bytes keep the stride longer than the row: a 40 pixel row has 20 groups and a
  // stride of 88.
  const Rectangle c = image::ChromaRect(full, YCbCrSubsampleRatio::k422);
  const int stride = 4 * c.Dx() + 8;
  image::Bytes b = image::MakeBytes(size_t(stride) * full.Dy());
  Fill(b.span, seed);
  // The view has to begin at a whole group, even when `sub` starts on the second pixel of one.
  // With `full` at (0,0), 40 wide, and `sub` at (3,5), the offset is 5 × 88 + 4 × 1 = 444, the
  // group of pixels 2 and 3. The right shift rounds down, so negative origins find their group
  // too.
  const size_t off =
      size_t(sub.Min.Y - full.Min.Y) * stride + 4 * size_t((sub.Min.X >> 1) - (full.Min.X >> 1));
  auto img = image::NewYCbCrPackedView(b.span.subspan(off), stride, order, sub, b.owner);
  EXPECT_TRUE(img.has_value());
  return img ? *img : nullptr;
}

// The cast shares ownership with the argument and yields null for a null image or another kind,
// which is why callers check the result before using it.
std::shared_ptr<image::YCbCr> AsYCbCr(const ImagePtr& img) {
  return std::dynamic_pointer_cast<image::YCbCr>(img);
}

TEST(ToI420Test, Reduces422ChromaByRowPairsWithoutTouchingTheInput) {
  auto in = image::NewYCbCr(Rect(0, 0, 640, 480), YCbCrSubsampleRatio::k422);
  ASSERT_EQ(in->CStride, 320);
  Fill(in->Cb, 1);
  Fill(in->Cr, 2);
  // A copy is needed here: `in->Cb` is only a view, so comparing it with itself later would prove
  // nothing.
  const std::vector<uint8_t> cbBefore(in->Cb.begin(), in->Cb.end());

  ReadResult res = ToI420(Repeat(in))->Read();
  ASSERT_FALSE(res.err) << res.err.message();
  auto out = AsYCbCr(res.value);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->SubsampleRatio, YCbCrSubsampleRatio::k420);
  // Equal pointers, not just equal bytes, show that luma was taken over without a copy.
  EXPECT_EQ(out->Y.data(), in->Y.data());
  EXPECT_EQ(out->CStride, 320);
  EXPECT_EQ(out->Cb.size(), 320u * 240u);
  EXPECT_EQ(out->Cr.size(), 320u * 240u);
  for (int r = 0; r < 240; ++r) {
    for (int c = 0; c < 320; ++c) {
      const int i = r * 320 + c;
      // The uint8_t operands are promoted to int, so the sum cannot wrap; the shift drops the
      // half, so 10 and 13 give 11.
      ASSERT_EQ(out->Cb[i], (in->Cb[2 * r * 320 + c] + in->Cb[(2 * r + 1) * 320 + c]) >> 1);
      ASSERT_EQ(out->Cr[i], (in->Cr[2 * r * 320 + c] + in->Cr[(2 * r + 1) * 320 + c]) >> 1);
    }
  }
  EXPECT_EQ(in->SubsampleRatio, YCbCrSubsampleRatio::k422);
  EXPECT_TRUE(std::equal(cbBefore.begin(), cbBefore.end(), in->Cb.begin()));
}

TEST(ToI420Test, Reduces444ChromaBy2x2Blocks) {
  auto in = image::NewYCbCr(Rect(0, 0, 4, 2), YCbCrSubsampleRatio::k444);
  // Two rows of four samples. The left block is (10 + 20 + 50 + 60) / 4 = 35 and the right one (30
  // + 40 + 70 + 80) / 4 = 55.
  const uint8_t cb[] = {10, 20, 30, 40, 50, 60, 70, 80};
  std::memcpy(in->Cb.data(), cb, 8);
  ReadResult res = ToI420(Repeat(in))->Read();
  ASSERT_FALSE(res.err);
  auto out = AsYCbCr(res.value);
  EXPECT_EQ(out->SubsampleRatio, YCbCrSubsampleRatio::k420);
  EXPECT_EQ(out->CStride, 2);
  ASSERT_EQ(out->Cb.size(), 2u);
  EXPECT_EQ(out->Cb[0], 35);
  EXPECT_EQ(out->Cb[1], 55);
}

TEST(ToI420Test, PassesI420ThroughAndRefusesOtherRatiosFrameByFrame) {
  auto i420 = image::NewYCbCr(Rect(0, 0, 8, 4), YCbCrSubsampleRatio::k420);
  auto i411 = image::NewYCbCr(Rect(0, 0, 8, 4), YCbCrSubsampleRatio::k411);
  Error failure = NewError("camera gone");
  // One reader gets all four frames in this order, so the good frame after the refused one shows
  // that an error leaves it usable.
  ReaderPtr r = ToI420(Frames({{i411, NoRelease, {}},
                               {i420, NoRelease, {}},
                               {nullptr, NoRelease, failure},
                               {nullptr, NoRelease, {}}}));

  ReadResult bad = r->Read();
  EXPECT_EQ(bad.value, nullptr);
  EXPECT_EQ(bad.err.message(), "unsupported pixel format: YCbCrSubsampleRatio411");

  ReadResult good = r->Read();
  ASSERT_FALSE(good.err);
  auto out = AsYCbCr(good.value);
  EXPECT_EQ(out->Y.data(), i420->Y.data());
  EXPECT_EQ(out->Cb.data(), i420->Cb.data());
  EXPECT_EQ(out->Cr.data(), i420->Cr.data());
  EXPECT_EQ(out->CStride, i420->CStride);

  ReadResult failed = r->Read();
  EXPECT_EQ(failed.err, failure);
  EXPECT_EQ(failed.value, nullptr);
  // Even a failed read must carry a release function that can be called.
  ASSERT_TRUE(failed.release);

  // The source reports neither an image nor an error here; the converter has to turn that into an
  // error of its own.
  ReadResult null = r->Read();
  EXPECT_TRUE(null.err);
  EXPECT_EQ(null.value, nullptr);
}

// The chroma that a 4:2:0 block should get: the average of the chroma of its pixels inside the
// image (1, 2 or 4 of them).
uint8_t ExpectedBlock(const image::Image& src, Rectangle rect, int bx, int by, bool cr) {
  unsigned sum = 0;
  int count = 0;
  // Block indexes come from a shift that rounds down, so they may be negative: block -3 covers
  // coordinates -6 and -5.
  for (int y = 2 * by; y < 2 * by + 2; ++y) {
    for (int x = 2 * bx; x < 2 * bx + 2; ++x) {
      // `rect` is the converted part, not the allocation. For a sub-image starting at x = 3, the
      // block of columns 2 and 3 counts only column 3, although column 2 exists in memory.
      if (!rect.Contains({x, y})) continue;
      image::YCbCrColor c;
      // YCbCr kinds contribute their stored samples. For 4:2:2 each sample is seen by two pixels,
      // and (2a + 2b) >> 2 equals (a + b) >> 1, so the same loop serves both ratios.
      if (src.kind() == image::Kind::YCbCr) {
        c = static_cast<const image::YCbCr&>(src).YCbCrAt(x, y);
      } else if (src.kind() == image::Kind::YCbCrPacked) {
        c = static_cast<const image::YCbCrPacked&>(src).YCbCrAt(x, y);
      } else {
        const image::Color64 p = src.At(x, y);
        const int r = p.R >> 8, g = p.G >> 8, b = p.B >> 8;
        // The luma weights add up to 256, so white stays 255. Each chroma row of weights adds up
        // to 0, and 32768 is 128 << 8, so greys give 128. The extremes, 128 and 65408 before the
        // shift, land on 0 and 255, so no clamping is needed.
        c.Y = static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
        c.Cb = static_cast<uint8_t>((-43 * r - 85 * g + 128 * b + 32768) >> 8);
        c.Cr = static_cast<uint8_t>((128 * r - 107 * g - 21 * b + 32768) >> 8);
      }
      sum += cr ? c.Cr : c.Cb;
      ++count;
    }
  }
  return static_cast<uint8_t>(sum >> (count == 4 ? 2 : count == 2 ? 1 : 0));
}

// Luma is compared per pixel, with no averaging. The RGB weights repeat those in `ExpectedBlock`
// and have to change together with them.
uint8_t ExpectedLuma(const image::Image& src, int x, int y) {
  if (src.kind() == image::Kind::YCbCr)
    return static_cast<const image::YCbCr&>(src).YCbCrAt(x, y).Y;
  if (src.kind() == image::Kind::YCbCrPacked)
    return static_cast<const image::YCbCrPacked&>(src).YCbCrAt(x, y).Y;
  const image::Color64 p = src.At(x, y);
  return static_cast<uint8_t>((77 * (p.R >> 8) + 150 * (p.G >> 8) + 29 * (p.B >> 8)) >> 8);
}

struct Geometry {
  const char* name;
  Rectangle full;  // the image that is allocated
  Rectangle sub;   // the part that is converted (a sub-image when it differs)
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const Geometry& g, std::ostream* os) { *os << g.name; }

// `GeometryName` indexes its suffix table by these values, so a new entry needs a suffix at the
// same position there.
enum class Source { YCbCr444, YCbCr422, RGBA, YUY2, UYVY };

class ToI420GeometryTest : public testing::TestWithParam<std::tuple<Geometry, Source>> {};

// Odd sizes, odd origins, negative origins and strides wider than the rows all give a valid
// 4:2:0 image whose every pixel has the right samples.
TEST_P(ToI420GeometryTest, EveryPixelGetsItsBlockAverage) {
  const auto& [g, source] = GetParam();
  // Only the planar branch below uses the ratio; for the other sources the value is ignored.
  const YCbCrSubsampleRatio ratio =
      source == Source::YCbCr422 ? YCbCrSubsampleRatio::k422 : YCbCrSubsampleRatio::k444;
  ImagePtr src;
  if (source == Source::YUY2 || source == Source::UYVY) {
    src = PackedOf(
        g.full, g.sub,
        source == Source::YUY2 ? image::YCbCrPackedOrder::YUY2 : image::YCbCrPackedOrder::UYVY, 6);
  } else if (source == Source::RGBA) {
    auto full = image::NewRGBA(g.full);
    Fill(full->Pix, 7);
    src = full->SubImage(g.sub);
  } else {
    auto full = image::NewYCbCr(g.full, ratio);
    Fill(full->Y, 3);
    Fill(full->Cb, 4);
    Fill(full->Cr, 5);
    src = full->SubImage(g.sub);
  }
  ReaderPtr r = ToI420(Repeat(src));
  for (int round = 0; round < 2; ++round) {  // the second frame reuses the reader's planes
    ReadResult res = r->Read();
    ASSERT_FALSE(res.err) << res.err.message();
    auto out = AsYCbCr(res.value);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->SubsampleRatio, YCbCrSubsampleRatio::k420);
    ASSERT_EQ(out->Rect, src->Bounds());
    const Rectangle c = image::ChromaRect(out->Rect, YCbCrSubsampleRatio::k420);
    // The last row needs only its samples, not a full stride, so this is the smallest plane that
    // can hold the chroma rectangle.
    ASSERT_GE(out->Cb.size(), size_t(c.Dy() - 1) * out->CStride + c.Dx());
    for (int y = g.sub.Min.Y; y < g.sub.Max.Y; ++y) {
      for (int x = g.sub.Min.X; x < g.sub.Max.X; ++x) {
        const image::YCbCrColor got = out->YCbCrAt(x, y);
        // A shift, not a division: x = -5 belongs to block -3, while -5 / 2 would give -2.
        const int bx = x >> 1, by = y >> 1;
        ASSERT_EQ(got.Y, ExpectedLuma(*src, x, y)) << x << "," << y;
        ASSERT_EQ(got.Cb, ExpectedBlock(*src, g.sub, bx, by, false)) << x << "," << y;
        ASSERT_EQ(got.Cr, ExpectedBlock(*src, g.sub, bx, by, true)) << x << "," << y;
      }
    }
  }
}

// The rectangles cut blocks on different sides. (3,5)-(36,16) leaves partial blocks at the left
// and top, (2,4)-(37,17) at the right and bottom, and the negative origin cuts at the left and top
// below zero. A single pixel or row leaves blocks with one or two samples.
const Geometry kGeometries[] = {
    {"Even", Rect(0, 0, 16, 8), Rect(0, 0, 16, 8)},
    {"OddSize", Rect(0, 0, 7, 5), Rect(0, 0, 7, 5)},
    {"OnePixel", Rect(0, 0, 1, 1), Rect(0, 0, 1, 1)},
    {"OneRow", Rect(0, 0, 9, 1), Rect(0, 0, 9, 1)},
    {"SubImageOddOrigin", Rect(0, 0, 40, 20), Rect(3, 5, 36, 16)},
    {"SubImageEvenOrigin", Rect(0, 0, 40, 20), Rect(2, 4, 37, 17)},
    {"NegativeOrigin", Rect(-5, -3, 12, 8), Rect(-5, -3, 12, 8)},
};

// Builds names such as "OddSize_YUY2"; GoogleTest needs them unique and made of letters, digits
// and underscores.
std::string GeometryName(const testing::TestParamInfo<std::tuple<Geometry, Source>>& info) {
  const char* kinds[] = {"_444", "_422", "_RGBA", "_YUY2", "_UYVY"};
  return std::string(std::get<0>(info.param).name) +
         kinds[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Convert, ToI420GeometryTest,
                         testing::Combine(testing::ValuesIn(kGeometries),
                                          testing::Values(Source::YCbCr444, Source::YCbCr422,
                                                          Source::RGBA, Source::YUY2,
                                                          Source::UYVY)),
                         GeometryName);

TEST(ToI420Test, EmptyImagesConvertToEmptyImages) {
  // Covers no size at all, zero width with a height of 7 off the origin, and zero height with a
  // width of 5.
  for (ImagePtr in : {ImagePtr(image::NewRGBA(Rect(0, 0, 0, 0))),
                      ImagePtr(image::NewYCbCr(Rect(2, 2, 2, 9), YCbCrSubsampleRatio::k422)),
                      ImagePtr(image::NewYCbCr(Rect(0, 0, 5, 0), YCbCrSubsampleRatio::k444))}) {
    ReadResult res = ToI420(Repeat(in))->Read();
    ASSERT_FALSE(res.err) << res.err.message();
    auto out = AsYCbCr(res.value);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->Rect.Empty());
    EXPECT_EQ(out->SubsampleRatio, YCbCrSubsampleRatio::k420);
  }
}

TEST(ToI420Test, PlanesTooShortForTheirRectangleAreAnError) {
  auto ycc = image::NewYCbCr(Rect(0, 0, 8, 8), YCbCrSubsampleRatio::k444);
  // A 4:4:4 chroma plane of 8x8 needs 64 bytes; 10 remain.
  ycc->Cb = ycc->Cb.first(10);
  auto rgba = image::NewRGBA(Rect(0, 0, 8, 8));
  // Only the description grows, not the storage. The needed size, 4 × 100000 × 100000, does not
  // fit in 32 bits, so the check must count in a wider type.
  rgba->Rect = Rect(0, 0, 100000, 100000);  // would need 40 GB
  auto narrow = image::NewRGBA(Rect(0, 0, 8, 8));
  narrow->Stride = 16;  // shorter than a row
  auto packed = PackedOf(Rect(0, 0, 8, 8), Rect(0, 0, 8, 8), image::YCbCrPackedOrder::YUY2, 1);
  // `PackedOf` allocates 8 rows of 24 bytes, 192 in all, but the last row needs only 16, so 184
  // would do. Taking 9 away leaves 183, one byte short.
  packed->Pix = packed->Pix.first(packed->Pix.size() - 9);
  auto packedOdd = PackedOf(Rect(0, 0, 8, 8), Rect(1, 0, 8, 8), image::YCbCrPackedOrder::UYVY, 1);
  // Pixels 1 to 7 touch groups 0 to 3, which take 16 bytes.
  packedOdd->Stride = 12;  // shorter than a row of four groups
  for (ImagePtr in :
       {ImagePtr(ycc), ImagePtr(rgba), ImagePtr(narrow), ImagePtr(packed), ImagePtr(packedOdd)}) {
    ReadResult res = ToI420(Repeat(in))->Read();
    EXPECT_EQ(res.value, nullptr);
    EXPECT_EQ(res.err.message(),
              fmt::format("ToI420: planes too short for the rectangle {}", in->Bounds()));
  }
}

// A camera frame converts in one pass to the bytes of splitting it into 4:2:2 planes and
// reducing those, at even and odd heights, for both byte orders; the frame is not written.
TEST(ToI420Test, InterleavedFramesGiveTheBytesOfSplittingFirst) {
  // Widths are even because the split below walks whole groups with no padding between rows. Odd
  // heights leave a last chroma row that comes from a single source row.
  const struct {
    int w, h;
  } sizes[] = {{2, 1}, {2, 3}, {6, 4}, {64, 2}, {66, 5}, {640, 480}, {1920, 1081}};
  for (auto order : {image::YCbCrPackedOrder::YUY2, image::YCbCrPackedOrder::UYVY}) {
    const bool uyvy = order == image::YCbCrPackedOrder::UYVY;
    for (const auto& sz : sizes) {
      SCOPED_TRACE(testing::Message() << (uyvy ? "UYVY " : "YUY2 ") << sz.w << "x" << sz.h);
      const int w = sz.w, h = sz.h;
      image::Bytes frame = image::MakeBytes(size_t(2) * w * h);
      Fill(frame.span, uint32_t(w * h));
      const std::vector<uint8_t> before(frame.span.begin(), frame.span.end());
      auto packed =
          image::NewYCbCrPackedView(frame.span, 2 * w, order, Rect(0, 0, w, h), frame.owner);
      ASSERT_TRUE(packed.has_value());
      // Today's first step, written out: the split into 4:2:2 planes.
      auto planar = image::NewYCbCr(Rect(0, 0, w, h), YCbCrSubsampleRatio::k422);
      // Rows are packed tight in both images, so one running index crosses row ends. YUY2 stores
      // Y, Cb, Y, Cr and UYVY stores Cb, Y, Cr, Y.
      for (size_t g = 0; g < size_t(w) * h / 2; ++g) {
        const uint8_t* q = frame.span.data() + 4 * g;
        planar->Y[2 * g] = q[uyvy ? 1 : 0];
        planar->Y[2 * g + 1] = q[uyvy ? 3 : 2];
        planar->Cb[g] = q[uyvy ? 0 : 1];
        planar->Cr[g] = q[uyvy ? 2 : 3];
      }
      ReadResult one = ToI420(Repeat(*packed))->Read();
      // The reference takes the planar 4:2:2 path, which an earlier test checks against plain
      // arithmetic.
      ReadResult two = ToI420(Repeat(planar))->Read();
      ASSERT_FALSE(one.err) << one.err.message();
      ASSERT_FALSE(two.err) << two.err.message();
      auto a = AsYCbCr(one.value), b = AsYCbCr(two.value);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(a->Rect, b->Rect);
      EXPECT_EQ(a->SubsampleRatio, YCbCrSubsampleRatio::k420);
      // Copies only the first `n` bytes of each row, so planes with different strides can be
      // compared and padding is ignored.
      auto rows = [](std::span<const uint8_t> p, int stride, int n, int count) {
        std::vector<uint8_t> out;
        for (int r = 0; r < count; ++r) {
          out.insert(out.end(), p.begin() + ptrdiff_t(r) * stride,
                     p.begin() + ptrdiff_t(r) * stride + n);
        }
        return out;
      };
      const Rectangle c = image::ChromaRect(a->Rect, YCbCrSubsampleRatio::k420);
      EXPECT_EQ(rows(a->Y, a->YStride, w, h), rows(b->Y, b->YStride, w, h));
      EXPECT_EQ(rows(a->Cb, a->CStride, c.Dx(), c.Dy()), rows(b->Cb, b->CStride, c.Dx(), c.Dy()));
      EXPECT_EQ(rows(a->Cr, a->CStride, c.Dx(), c.Dy()), rows(b->Cr, b->CStride, c.Dx(), c.Dy()));
      EXPECT_EQ(std::vector<uint8_t>(frame.span.begin(), frame.span.end()), before);

      // imageToYCbCr gives the split planes themselves.
      image::YCbCr split;
      imageToYCbCr(&split, **packed);
      EXPECT_EQ(split.SubsampleRatio, YCbCrSubsampleRatio::k422);
      EXPECT_EQ(rows(split.Y, split.YStride, w, h), rows(planar->Y, planar->YStride, w, h));
      EXPECT_EQ(rows(split.Cb, split.CStride, w / 2, h),
                rows(planar->Cb, planar->CStride, w / 2, h));
      EXPECT_EQ(rows(split.Cr, split.CStride, w / 2, h),
                rows(planar->Cr, planar->CStride, w / 2, h));
    }
  }
}

TEST(ToI420Test, ReadersOfOneBroadcasterConvertTheSharedFrameIndependently) {
  auto frame = image::NewYCbCr(Rect(0, 0, 6, 4), YCbCrSubsampleRatio::k422);
  Fill(frame->Cb, 8);
  Fill(frame->Cr, 9);
  const std::vector<uint8_t> before(frame->Cb.begin(), frame->Cb.end());
  BroadcasterPtr b = NewBroadcaster(Repeat(frame));
  ReaderPtr r1 = ToI420(b->NewReader(false));
  ReaderPtr r2 = ToI420(b->NewReader(false));
  auto o1 = AsYCbCr(r1->Read().value);
  auto o2 = AsYCbCr(r2->Read().value);
  ASSERT_NE(o1, nullptr);
  ASSERT_NE(o2, nullptr);
  // Each reader needs chroma planes of its own; with shared ones, the second read would overwrite
  // the result that `o1` still describes.
  EXPECT_NE(o1->Cb.data(), o2->Cb.data());
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      const uint8_t want = (frame->Cb[2 * r * 3 + c] + frame->Cb[(2 * r + 1) * 3 + c]) >> 1;
      EXPECT_EQ(o1->Cb[r * 3 + c], want);
      EXPECT_EQ(o2->Cb[r * 3 + c], want);
    }
  }
  EXPECT_EQ(frame->SubsampleRatio, YCbCrSubsampleRatio::k422);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), frame->Cb.begin()));
}

TEST(ImageToYCbCrTest, ConvertsRGBAPixels) {
  struct Case {
    image::RGBAColor in;
    image::YCbCrColor want;
  };
  // Red shows the arithmetic: luma 77 × 255 >> 8 = 76, Cb (32768 - 43 × 255) >> 8 = 85, Cr (32768
  // + 128 × 255) >> 8 = 255.
  const Case cases[] = {
      {{255, 255, 255, 255}, {255, 128, 128}},
      {{255, 0, 0, 255}, {76, 85, 255}},
      {{0, 0, 0, 255}, {0, 128, 128}},
  };
  auto src = image::NewRGBA(Rect(0, 0, 3, 1));
  for (int i = 0; i < 3; ++i) src->SetRGBA(i, 0, cases[i].in);
  image::YCbCr dst;
  imageToYCbCr(&dst, *src);
  EXPECT_EQ(dst.SubsampleRatio, YCbCrSubsampleRatio::k444);
  EXPECT_EQ(dst.YStride, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dst.YCbCrAt(i, 0), cases[i].want) << i;
}

TEST(ImageToYCbCrTest, ReusesItsOwnArrayButNeverWritesIntoATakenOverFrame) {
  auto rgba = image::NewRGBA(Rect(0, 0, 4, 4));
  Fill(rgba->Pix, 10);
  image::YCbCr dst;
  imageToYCbCr(&dst, *rgba);
  // The 4x4 conversion makes the array big enough for the 2x2 one that follows, so the pointer
  // must stay the same.
  const uint8_t* own = dst.Y.data();
  imageToYCbCr(&dst, *rgba->SubImage(Rect(0, 0, 2, 2)));  // smaller: the same array
  EXPECT_EQ(dst.Y.data(), own);

  auto frame = image::NewYCbCr(Rect(0, 0, 4, 4), YCbCrSubsampleRatio::k444);
  Fill(frame->Y, 11);
  const std::vector<uint8_t> before(frame->Y.begin(), frame->Y.end());
  imageToYCbCr(&dst, *frame);
  EXPECT_EQ(dst.Y.data(), frame->Y.data());  // taken over, no copy
  // `dst` now describes the frame's planes, which are large enough for this image. Room alone must
  // therefore not decide reuse; the array has to be one that `dst` allocated.
  imageToYCbCr(&dst, *rgba);                 // must not convert into the frame's planes
  EXPECT_NE(dst.Y.data(), frame->Y.data());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), frame->Y.begin()));

  // A copy of dst describes dst's array, but does not own it.
  image::YCbCr copy = dst;
  const std::vector<uint8_t> dstBefore(dst.Y.begin(), dst.Y.end());
  // The copy has planes of the right size, but they are `dst`'s, so the conversion must allocate
  // instead of writing through them.
  imageToYCbCr(&copy, *image::NewRGBA(Rect(0, 0, 4, 4)));
  EXPECT_TRUE(std::equal(dstBefore.begin(), dstBefore.end(), dst.Y.begin()));
}

TEST(ImageToRGBATest, ConvertsYCbCrPixelsOnTheFastAndTheGenericPath) {
  struct Case {
    image::YCbCrColor in;
    image::RGBAColor want;
  };
  // With Cr at 255, red is 1.402 × 127, about 178, while green would be negative and is clamped to
  // 0.
  const Case cases[] = {
      {{255, 128, 128}, {255, 255, 255, 255}},
      {{0, 128, 255}, {178, 0, 0, 255}},
  };
  auto src = image::NewYCbCr(Rect(0, 0, 2, 1), YCbCrSubsampleRatio::k444);
  for (int i = 0; i < 2; ++i) {
    src->Y[i] = cases[i].in.Y;
    src->Cb[i] = cases[i].in.Cb;
    src->Cr[i] = cases[i].in.Cr;
  }
  image::RGBA dst;
  imageToRGBA(&dst, *src);
  EXPECT_EQ(dst.Stride, 8);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(dst.RGBAAt(i, 0), cases[i].want) << i;

  // The grey image starts at (1,1), so the result must keep the origin. Only one of its two pixels
  // is set; the other has to come out black with full alpha.
  auto gray = image::NewGray(Rect(1, 1, 3, 2));
  gray->SetGray(2, 1, {100});
  imageToRGBA(&dst, *gray);
  EXPECT_EQ(dst.Rect, Rect(1, 1, 3, 2));
  EXPECT_EQ(dst.RGBAAt(2, 1), (image::RGBAColor{100, 100, 100, 255}));
  EXPECT_EQ(dst.RGBAAt(1, 1), (image::RGBAColor{0, 0, 0, 255}));
}

// `EXPECT_DEATH` runs the statement in a child process and matches its stderr, so the test process
// survives to make the second check.
TEST(ConvertDeathTest, NullDestinationStopsTheProcess) {
  auto src = image::NewRGBA(Rect(0, 0, 1, 1));
  EXPECT_DEATH(imageToYCbCr(nullptr, *src), "dst can't be nil");
  EXPECT_DEATH(imageToRGBA(nullptr, *src), "dst can't be nil");
}

}  // namespace
}  // namespace lumora::video
