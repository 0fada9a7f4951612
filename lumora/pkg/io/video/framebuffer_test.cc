/*
 * Checks that stored images are deep copies with the expected layout, and that memory and objects
 * are reused or replaced at the right moments. Most tests store an image, fetch it with Load, and
 * compare either addresses within the byte array or pixels read through At. Planes are filled from
 * fixed seeds, so a wrong offset or stride shows up as differing pixels and failures repeat
 * exactly.
 */
#include "lumora/pkg/io/video/framebuffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lumora/pkg/image/image.h"

namespace lumora::video {
namespace {

using image::Rect;
using image::YCbCrSubsampleRatio;

void Fill(std::span<uint8_t> s, uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint8_t& b : s) b = static_cast<uint8_t>(rng());
}

// Every pixel of a and b reads the same, and both have the same bounds.
void ExpectSamePixels(const image::Image& a, const image::Image& b) {
  // Equal bounds come first, since the loops below walk a's rectangle for both images.
  ASSERT_EQ(a.Bounds(), b.Bounds());
  const image::Rectangle r = a.Bounds();
  for (int y = r.Min.Y; y < r.Max.Y; ++y) {
    for (int x = r.Min.X; x < r.Max.X; ++x) ASSERT_EQ(a.At(x, y), b.At(x, y)) << x << "," << y;
  }
}

TEST(FrameBufferTest, StoresYCbCrPlanesBackToBack) {
  auto src = image::NewYCbCr(Rect(0, 0, 640, 480), YCbCrSubsampleRatio::k420);
  // 640 * 480 = 307200 luma bytes, and 320 * 240 = 76800 for each chroma plane.
  ASSERT_EQ(src->Y.size(), 307200u);
  ASSERT_EQ(src->Cb.size(), 76800u);
  Fill(src->Y, 1);
  Fill(src->Cb, 2);
  Fill(src->Cr, 3);
  FrameBuffer fb(0);
  EXPECT_EQ(fb.Load(), nullptr);
  fb.StoreCopy(src);
  auto copy = std::dynamic_pointer_cast<image::YCbCr>(fb.Load());
  ASSERT_NE(copy, nullptr);
  const uint8_t* base = fb.bytes().data();
  // 307200 + 2 * 76800 = 460800; Cr begins after Y and Cb, at 384000.
  EXPECT_EQ(fb.bytes().size(), 460800u);
  EXPECT_EQ(copy->Y.data(), base);
  EXPECT_EQ(copy->Cb.data(), base + 307200);
  EXPECT_EQ(copy->Cr.data(), base + 384000);
  EXPECT_EQ(copy->CStride, src->CStride);
  EXPECT_EQ(copy->SubsampleRatio, YCbCrSubsampleRatio::k420);
  ExpectSamePixels(*copy, *src);
  src->Y[0] ^= 0xFF;  // a deep copy: the source can change
  EXPECT_NE(copy->Y[0], src->Y[0]);
}

TEST(FrameBufferTest, ASecondFrameOfTheSameSizeReusesArrayAndObject) {
  FrameBuffer fb(0);
  auto a = image::NewRGBA(Rect(0, 0, 32, 16));
  auto b = image::NewRGBA(Rect(0, 0, 32, 16));
  // Only the second image has random pixels, so a store that did nothing would fail the pixel
  // comparison.
  Fill(b->Pix, 4);
  fb.StoreCopy(a);
  const ImagePtr first = fb.Load();
  const uint8_t* array = fb.bytes().data();
  fb.StoreCopy(b);
  // The same object as before, now describing the second image.
  EXPECT_EQ(fb.Load(), first);
  EXPECT_EQ(fb.bytes().data(), array);
  ExpectSamePixels(*fb.Load(), *b);
}

TEST(FrameBufferTest, ASmallerFrameUsesTheFirstBytesOfTheLargerBuffer) {
  FrameBuffer fb(0);
  fb.StoreCopy(image::NewGray(Rect(0, 0, 100, 100)));
  auto small = image::NewGray(Rect(0, 0, 10, 10));
  Fill(small->Pix, 5);
  fb.StoreCopy(small);
  // The array keeps its 100 * 100 bytes, while the copy's span covers just the 10 * 10 in use.
  EXPECT_EQ(fb.bytes().size(), 10000u);
  auto copy = std::dynamic_pointer_cast<image::Gray>(fb.Load());
  EXPECT_EQ(copy->Pix.data(), fb.bytes().data());
  EXPECT_EQ(copy->Pix.size(), 100u);
  ExpectSamePixels(*copy, *small);
}

TEST(FrameBufferTest, TheCopyFollowsTheKindOfTheStoredImage) {
  FrameBuffer fb(0);
  fb.StoreCopy(image::NewRGBA(Rect(0, 0, 4, 4)));
  EXPECT_EQ(fb.Load()->kind(), image::Kind::RGBA);
  fb.StoreCopy(image::NewYCbCr(Rect(0, 0, 4, 4), YCbCrSubsampleRatio::k444));
  const ImagePtr ycc = fb.Load();
  EXPECT_EQ(ycc->kind(), image::Kind::YCbCr);
  // A new subsampling ratio is not a new kind, so the object is kept and updated.
  fb.StoreCopy(image::NewYCbCr(Rect(0, 0, 4, 4), YCbCrSubsampleRatio::k420));
  EXPECT_EQ(fb.Load(), ycc);
  fb.StoreCopy(nullptr);
  EXPECT_EQ(fb.Load(), nullptr);
}

TEST(FrameBufferTest, PalettedImagesAreStoredAsRGBA) {
  image::Palette palette = {{0, 0, 0, 0xFFFF}, {0xFFFF, 0, 0, 0xFFFF}};
  auto src = image::NewPaletted(Rect(2, 3, 6, 5), palette);
  // With a width of 4 and an origin of (2, 3), index 1 is the pixel at (3, 3); it becomes red
  // while the others stay black.
  src->Pix[1] = 1;
  FrameBuffer fb(0);
  fb.StoreCopy(src);
  ASSERT_EQ(fb.Load()->kind(), image::Kind::RGBA);
  ExpectSamePixels(*fb.Load(), *src);
}

// Every kind that is copied directly, as a sub-image off the origin with a stride wider than its
// rows: the copy keeps the kind and reads the same everywhere.
TEST(FrameBufferTest, EveryKindCopiesAsASubImage) {
  // The sub-image is 14 by 6 inside rows of 21 pixels, and both its offsets are non-zero. For Gray
  // that means 5 * 21 + 14 = 119 bytes in use.
  const image::Rectangle full = Rect(0, 0, 21, 9), sub = Rect(3, 2, 17, 8);
  struct Case {
    const char* name;
    std::function<ImagePtr()> make;
  };
  // Works for any image type with a single Pix plane. The whole image is filled before cutting, so
  // bytes outside the sub-image hold noise as well.
  auto packed = [&](auto img) {
    Fill(img->Pix, 6);
    return ImagePtr(img->SubImage(sub));
  };
  const Case cases[] = {
      {"Alpha", [&] { return packed(image::NewAlpha(full)); }},
      {"Alpha16", [&] { return packed(image::NewAlpha16(full)); }},
      {"CMYK", [&] { return packed(image::NewCMYK(full)); }},
      {"Gray", [&] { return packed(image::NewGray(full)); }},
      {"Gray16", [&] { return packed(image::NewGray16(full)); }},
      {"NRGBA", [&] { return packed(image::NewNRGBA(full)); }},
      {"NRGBA64", [&] { return packed(image::NewNRGBA64(full)); }},
      {"RGBA", [&] { return packed(image::NewRGBA(full)); }},
      {"RGBA64", [&] { return packed(image::NewRGBA64(full)); }},
      {"YCbCr",
       [&] {
         auto img = image::NewYCbCr(full, YCbCrSubsampleRatio::k420);
         Fill(img->Y, 7);
         Fill(img->Cb, 8);
         Fill(img->Cr, 9);
         return ImagePtr(img->SubImage(sub));
       }},
      {"YCbCrPacked",
       [&] {
         // Groups aligned to even x: the view of sub starts at the group holding x = 2.
         const int stride = 4 * 11 + 4;
         image::Bytes b = image::MakeBytes(size_t(stride) * 9);
         Fill(b.span, 14);
         // Skips two rows and one group, which lands on the group of x = 2 and 3 in row 2. The
         // owner is passed along so that the bytes outlive this lambda.
         auto img = image::NewYCbCrPackedView(b.span.subspan(size_t(2) * stride + 4), stride,
                                              image::YCbCrPackedOrder::UYVY, sub, b.owner);
         EXPECT_TRUE(img.has_value());
         return ImagePtr(*img);
       }},
      {"NYCbCrA",
       [&] {
         auto img = image::NewNYCbCrA(full, YCbCrSubsampleRatio::k422);
         Fill(img->Y, 10);
         Fill(img->Cb, 11);
         Fill(img->Cr, 12);
         Fill(img->A, 13);
         return ImagePtr(img->SubImage(sub));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr src = c.make();
    FrameBuffer fb(0);
    fb.StoreCopy(src);
    ASSERT_NE(fb.Load(), nullptr);
    EXPECT_EQ(fb.Load()->kind(), src->kind());
    ExpectSamePixels(*fb.Load(), *src);
  }
}

TEST(FrameBufferTest, ACopyHandedOutSurvivesTheBufferGrowing) {
  FrameBuffer fb(0);
  auto small = image::NewGray(Rect(0, 0, 8, 8));
  Fill(small->Pix, 14);
  fb.StoreCopy(small);
  // Held across the next store on purpose. The other kind brings a new object, and 64 * 64 * 4 =
  // 16384 bytes do not fit the array made for 64.
  const ImagePtr old = fb.Load();
  const image::Color64 before = old->At(3, 3);
  auto big = image::NewRGBA(Rect(0, 0, 64, 64));
  fb.StoreCopy(big);
  // The old copy views the old array, which it keeps alive (AddressSanitizer checks the read).
  EXPECT_EQ(old->At(3, 3), before);
}

TEST(FrameBufferTest, StoreInOrderGrowsToTheTotalAndWritesFromTheStart) {
  FrameBuffer fb(2);
  EXPECT_EQ(fb.bytes().size(), 2u);
  const std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5};
  fb.storeInOrder({a, b});
  EXPECT_EQ(std::vector<uint8_t>(fb.bytes().begin(), fb.bytes().end()),
            (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // Writing two bytes over five leaves the last three as they were: 4, 5, then the old 3, 4, 5.
  fb.storeInOrder({b});
  EXPECT_EQ(std::vector<uint8_t>(fb.bytes().begin(), fb.bytes().end()),
            (std::vector<uint8_t>{4, 5, 3, 4, 5}));
}

}  // namespace
}  // namespace lumora::video
