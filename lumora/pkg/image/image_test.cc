/*
 * Exercises the image kinds through their shared interface, then their storage, views and size
 * limits. Cases() supplies a maker, raw pixel bytes and an expected colour for ten kinds, and
 * PixOf reaches the plane behind an Image so that bytes can be compared with colours. One test
 * goes from bytes to At, the next from Set to At, and both probe points just outside the
 * rectangle. Later tests cover sub-images, owner lifetimes seen through weak pointers, rejected
 * layouts, fields changed after construction, palettes, and constructors that stop the process
 * where the matching check returns an error.
 */
#include "lumora/pkg/image/image.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumora::image {
namespace {

// One sample of each kind: its pixel bytes written at (2, 3) of an image at (1, 2)-(4, 5), and
// the colour `At` must report for it.
struct KindCase {
  std::string name;
  std::function<std::shared_ptr<Image>(Rectangle)> make;
  std::vector<uint8_t> pixel;
  Color64 want;
};

// Image has no Pix, so kind() picks the concrete class for the cast. The result is a live view of
// the plane, not a copy; kinds not listed give an empty span.
std::span<uint8_t> PixOf(Image& img) {
  switch (img.kind()) {
    case Kind::RGBA:
      return static_cast<RGBA&>(img).Pix;
    case Kind::RGBA64:
      return static_cast<RGBA64&>(img).Pix;
    case Kind::NRGBA:
      return static_cast<NRGBA&>(img).Pix;
    case Kind::NRGBA64:
      return static_cast<NRGBA64&>(img).Pix;
    case Kind::Gray:
      return static_cast<Gray&>(img).Pix;
    case Kind::Gray16:
      return static_cast<Gray16&>(img).Pix;
    case Kind::Alpha:
      return static_cast<Alpha&>(img).Pix;
    case Kind::Alpha16:
      return static_cast<Alpha16&>(img).Pix;
    case Kind::CMYK:
      return static_cast<CMYK&>(img).Pix;
    case Kind::Paletted:
      return static_cast<Paletted&>(img).Pix;
    default:
      return {};
  }
}

// Entry 0 is opaque black, so a zeroed paletted pixel differs from transparent black; entry 1 is
// half transparent, which shows that palette colours pass through with their alpha.
const Palette kPalette = {
    {0, 0, 0, 0xffff}, {0x8000, 0x4000, 0x2000, 0x8000}, {0xffff, 0, 0, 0xffff}};

// SetThenAt pairs its table with this list by index, so the order of both must agree.
std::vector<KindCase> Cases() {
  return {
      {"RGBA",
       [](Rectangle r) { return NewRGBA(r); },
       {0x10, 0x20, 0x30, 0x40},
       {0x1010, 0x2020, 0x3030, 0x4040}},
      {"RGBA64",
       [](Rectangle r) { return NewRGBA64(r); },
       {0x12, 0x34, 0x23, 0x45, 0x34, 0x56, 0x45, 0x67},
       {0x1234, 0x2345, 0x3456, 0x4567}},
      {"NRGBA",
       [](Rectangle r) { return NewNRGBA(r); },
       {0xff, 0x80, 0x00, 0x80},
       {0x8080, 0x4080, 0, 0x8080}},
      {"NRGBA64",
       [](Rectangle r) { return NewNRGBA64(r); },
       {0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00},
       {0x8000, 0x4000, 0, 0x8000}},
      {"Gray", [](Rectangle r) { return NewGray(r); }, {0x7f}, {0x7f7f, 0x7f7f, 0x7f7f, 0xffff}},
      {"Gray16",
       [](Rectangle r) { return NewGray16(r); },
       {0xab, 0xcd},
       {0xabcd, 0xabcd, 0xabcd, 0xffff}},
      {"Alpha", [](Rectangle r) { return NewAlpha(r); }, {0x40}, {0x4040, 0x4040, 0x4040, 0x4040}},
      {"Alpha16",
       [](Rectangle r) { return NewAlpha16(r); },
       {0x12, 0x34},
       {0x1234, 0x1234, 0x1234, 0x1234}},
      // R = 255 * 255 * 128 / 255^2 = 128, G = 255 * 128 * 128 / 255^2 = 64.25, B = 0.
      {"CMYK",
       [](Rectangle r) { return NewCMYK(r); },
       {0, 127, 255, 127},
       {0x8080, 0x4040, 0, 0xffff}},
      {"Paletted",
       [](Rectangle r) { return NewPaletted(r, kPalette); },
       {1},
       {0x8000, 0x4000, 0x2000, 0x8000}},
  };
}

TEST(PackedKinds, OneSampleThroughAt) {
  const Rectangle r = Rect(1, 2, 4, 5);
  for (const KindCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Image> img = c.make(r);
    EXPECT_EQ(KindName(img->kind()), c.name);
    EXPECT_EQ(img->Bounds(), r);
    std::span<uint8_t> pix = PixOf(*img);
    const int px = static_cast<int>(c.pixel.size());
    // Must stop the test on failure: the copy below writes at byte 4 * px and would overrun a
    // smaller plane.
    ASSERT_EQ(pix.size(), static_cast<size_t>(3 * 3 * px));
    // (2, 3) is column 1, row 1 of the image; the stride is three pixels.
    std::copy(c.pixel.begin(), c.pixel.end(), pix.begin() + 3 * px + px);
    EXPECT_EQ(img->At(2, 3), c.want);
    EXPECT_EQ(img->At(1, 3), img->At(3, 4));  // untouched neighbours stay the zero pixel
    // Outside the bounds: transparent black, also where the zero pixel would be opaque.
    for (Point p : {Pt(0, 3), Pt(4, 3), Pt(2, 1), Pt(2, 5)}) {
      EXPECT_EQ(img->At(p.X, p.Y), Color64{}) << p.X << "," << p.Y;
    }
  }
}

TEST(PackedKinds, SetThenAt) {
  const Rectangle r = Rect(-2, -1, 2, 1);
  // The luma of this colour is 0.299 * 0x4000 + 0.587 * 0x2000 + 0.114 * 0x1000, about 10174 or
  // 0x27be. Gray keeps only the byte 0x27, and At widens it to 0x2727.
  const Color64 c{0x4000, 0x2000, 0x1000, 0x8000};  // premultiplied, half transparent
  struct Want {
    std::string name;
    Color64 want;
  } wants[] = {
      {"RGBA", {0x4040, 0x2020, 0x1010, 0x8080}},
      {"RGBA64", c},
      // Alpha divided out (0x7fff, 0x3fff, 0x1fff), stored as 0x7f, 0x3f, 0x1f, and multiplied back
      // in: 0x7f7f * 0x80 / 0xff = 0x3fff.
      {"NRGBA", {0x3fff, 0x1fbf, 0x0f9f, 0x8080}},
      {"NRGBA64", {0x3fff, 0x1fff, 0x0fff, 0x8000}},
      {"Gray", {0x2727, 0x2727, 0x2727, 0xffff}},  // luma of the premultiplied colour
      {"Gray16", {0x27be, 0x27be, 0x27be, 0xffff}},
      {"Alpha", {0x8080, 0x8080, 0x8080, 0x8080}},
      {"Alpha16", {0x8000, 0x8000, 0x8000, 0x8000}},
      {"CMYK", {0x4040, 0x2020, 0x1010, 0xffff}},
      {"Paletted", {0x8000, 0x4000, 0x2000, 0x8000}},  // nearest of kPalette
  };
  std::vector<KindCase> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(wants[i].name, cases[i].name);
    std::shared_ptr<Image> img = cases[i].make(r);
    auto* d = dynamic_cast<Drawable*>(img.get());
    ASSERT_NE(d, nullptr);
    // Read before Set rather than assumed zero: an untouched Gray, CMYK or Paletted pixel is
    // opaque.
    const Color64 before = d->At(-2, -1);
    d->Set(1, 0, c);
    EXPECT_EQ(d->At(1, 0), wants[i].want);
    EXPECT_EQ(d->At(-2, -1), before);
    std::vector<uint8_t> pixBefore(PixOf(*img).begin(), PixOf(*img).end());
    // x = 2 is the exclusive right edge. Without a bounds check, (-3, 0) would work out as pixel 1
    // * 4 - 1 = 3 and overwrite (1, -1) inside the plane.
    d->Set(2, 0, c);  // outside: ignored
    d->Set(-3, 0, c);
    EXPECT_EQ(std::vector<uint8_t>(PixOf(*img).begin(), PixOf(*img).end()), pixBefore);
  }
}

TEST(PackedKinds, PixOffsetCountsFromRectMin) {
  auto img = NewRGBA64(Rect(10, 20, 13, 22));
  EXPECT_EQ(img->Stride, 3 * 8);
  EXPECT_EQ(img->PixOffset(10, 20), 0);
  EXPECT_EQ(img->PixOffset(12, 21), 24 + 16);
  img->Set(12, 21, {1, 2, 3, 4});
  // The low byte of the 16-bit alpha: R, G, B and A take two bytes each, high byte first, so A
  // ends at byte 7 of the pixel.
  EXPECT_EQ(img->Pix[24 + 16 + 7], 4);
}

TEST(SubImage, SharesPixelsAndOwner) {
  auto img = NewRGBA(Rect(0, 0, 4, 4));
  auto sub = img->SubImage(Rect(1, 2, 10, 3));
  EXPECT_EQ(sub->Bounds(), Rect(1, 2, 4, 3));
  EXPECT_EQ(sub->Owner, img->Owner);
  EXPECT_EQ(sub->Stride, img->Stride);
  sub->SetRGBA(3, 2, {1, 2, 3, 4});
  EXPECT_EQ(img->RGBAAt(3, 2), (RGBAColor{1, 2, 3, 4}));
  EXPECT_EQ(sub->RGBAAt(3, 2), (RGBAColor{1, 2, 3, 4}));
  // (0, 2) lies in the bytes both images share but left of the sub-image's Min.X, so the sub-image
  // must neither read nor write it.
  img->SetRGBA(0, 2, {9, 9, 9, 9});
  EXPECT_EQ(sub->At(0, 2), Color64{});  // outside the sub-image
  sub->Set(0, 2, {});
  EXPECT_EQ(img->RGBAAt(0, 2), (RGBAColor{9, 9, 9, 9}));

  auto none = img->SubImage(Rect(5, 5, 8, 8));
  EXPECT_TRUE(none->Bounds().Empty());
  EXPECT_EQ(none->At(5, 5), Color64{});

  auto gray = NewGray(Rect(-4, -4, 4, 4));
  gray->SetGray(-1, 3, {77});
  // In the parent this pixel is at 7 * 8 + 3 = 59; the sub-image's span starts right there, so it
  // becomes offset 0.
  auto gsub = gray->SubImage(Rect(-1, 3, 0, 4));
  EXPECT_EQ(gsub->Pix[0], 77);
  EXPECT_EQ(gsub->PixOffset(-1, 3), 0);
}

TEST(Ownership, ImagesKeepTheirStorageAlive) {
  std::weak_ptr<const void> storage;
  std::shared_ptr<Gray> sub;
  {
    auto img = NewGray(Rect(0, 0, 8, 8));
    img->SetGray(5, 5, {200});
    // A weak pointer watches the storage without keeping it alive. The strong references are then
    // held by img and sub, and after the block by sub alone.
    storage = img->Owner;
    sub = img->SubImage(Rect(4, 4, 8, 8));
  }
  ASSERT_FALSE(storage.expired());
  EXPECT_EQ(sub->GrayAt(5, 5), GrayColor{200});
  sub.reset();
  EXPECT_TRUE(storage.expired());

  // A view keeps the frame that it views alive.
  auto frame = std::make_shared<std::vector<uint8_t>>(16, 0x55);
  std::weak_ptr<std::vector<uint8_t>> weakFrame = frame;
  auto view = NewGrayView(*frame, 4, Rect(0, 0, 4, 4), frame);
  ASSERT_TRUE(view);
  frame.reset();
  ASSERT_FALSE(weakFrame.expired());
  EXPECT_EQ((*view)->GrayAt(3, 3), GrayColor{0x55});
  // Assigning an error destroys the held image, and with it the last owner of the frame.
  view = Unexpected(NewError("drop"));
  EXPECT_TRUE(weakFrame.expired());
}

TEST(Ownership, JoinOwnersKeepsBoth) {
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  std::weak_ptr<int> wa = a, wb = b;
  std::shared_ptr<const void> both = JoinOwners(a, b);
  a.reset();
  b.reset();
  EXPECT_FALSE(wa.expired());
  EXPECT_FALSE(wb.expired());
  both.reset();
  EXPECT_TRUE(wa.expired() && wb.expired());
  auto c = std::make_shared<int>(3);
  EXPECT_EQ(JoinOwners(c, nullptr), c);
  EXPECT_EQ(JoinOwners(nullptr, c), c);
}

TEST(Views, RejectLayoutsThatDoNotFit) {
  std::vector<uint8_t> buf(4 * 3 * 2);  // 3 × 2 RGBA pixels, packed
  struct Case {
    const char* name;
    size_t len;
    int stride;
    Rectangle r;
    bool ok;
  } cases[] = {
      {"packed", 24, 12, Rect(0, 0, 3, 2), true},
      {"last row may be short of the stride", 22, 11, Rect(0, 0, 2, 2), true},
      {"one byte short", 23, 12, Rect(0, 0, 3, 2), false},
      {"stride shorter than a row", 24, 8, Rect(0, 0, 3, 2), false},
      {"negative stride", 24, -12, Rect(0, 0, 3, 2), false},
      {"rectangle of negative size", 24, 12, Rectangle{{3, 0}, {0, 2}}, false},
      {"empty rectangle over nothing", 0, 0, Rect(5, 5, 5, 9), true},
  };
  // The least size is (rows - 1) * stride + row bytes. For stride 12 and two rows of 3 pixels that
  // is 12 + 12 = 24, so 23 bytes fail; stride 11 with rows of 2 pixels needs 11 + 8 = 19 and fits
  // in 22.
  for (const Case& c : cases) {
    auto img = NewRGBAView(std::span(buf).first(c.len), c.stride, c.r, nullptr);
    EXPECT_EQ(img.has_value(), c.ok) << c.name;
    if (!img) {
      EXPECT_FALSE(img.error().message().empty()) << c.name;
    }
  }
  auto err = NewGray16View(std::span(buf).first(7), 4, Rect(0, 0, 2, 2), nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "image: Gray16 plane of 7 bytes shorter than the 8 bytes needed");
}

// Fields changed after construction may describe more pixels than the planes hold; reads and
// writes stay inside the planes (the address sanitizer build checks that nothing else is touched).
TEST(PackedKinds, InconsistentFieldsStayInsideThePlane) {
  auto img = NewRGBA(Rect(0, 0, 2, 2));
  // Stride stays 8, so (1, 1) is still at byte 12 of 16, while (50, 50) works out at byte 600.
  img->Rect = Rect(0, 0, 100, 100);
  img->SetRGBA(1, 1, {1, 1, 1, 1});
  EXPECT_EQ(img->RGBAAt(1, 1), (RGBAColor{1, 1, 1, 1}));
  EXPECT_EQ(img->At(50, 50), Color64{});
  img->Set(50, 50, {0xffff, 0xffff, 0xffff, 0xffff});
  // Now (1, 1) works out at -8 + 4 = -4, before the start of the plane.
  img->Stride = -8;
  EXPECT_EQ(img->At(1, 1), Color64{});
  EXPECT_EQ(img->SubImage(Rect(0, 1, 1, 2))->Pix.size(), 0u);
}

TEST(Paletted, IndexBeyondThePaletteIsTransparent) {
  auto img = NewPaletted(Rect(0, 0, 2, 1), kPalette);
  img->SetColorIndex(1, 0, 200);
  EXPECT_EQ(img->ColorIndexAt(1, 0), 200);
  EXPECT_EQ(img->At(1, 0), Color64{});
  EXPECT_EQ(img->At(0, 0), kPalette[0]);
  img->Set(0, 0, {0xf000, 0x100, 0, 0xffff});
  EXPECT_EQ(img->ColorIndexAt(0, 0), 2);

  EXPECT_EQ(PaletteIndex({}, {1, 2, 3, 4}), -1);
  auto bare = NewPaletted(Rect(0, 0, 1, 1), {});
  // A nonzero index makes a stray write of 0 visible.
  bare->SetColorIndex(0, 0, 7);
  bare->Set(0, 0, {1, 1, 1, 1});  // no palette: nothing to store
  EXPECT_EQ(bare->ColorIndexAt(0, 0), 7);
}

TEST(NewImages, HugeOrNegativeDimensionsStop) {
  // Written field by field, because Rect would swap the corners into a valid 1 by 4 rectangle.
  EXPECT_DEATH((void)NewRGBA(Rectangle{{0, 0}, {-1, 4}}), "NewRGBA Rectangle has huge or negative");
  // 2^30 pixels of 8 bytes make 2^33 bytes, past INT_MAX.
  EXPECT_DEATH((void)NewRGBA64(Rect(0, 0, 1 << 16, 1 << 14)), "NewRGBA64 Rectangle has huge");
  // The width itself, 2^32 - 1, does not fit an int.
  EXPECT_DEATH((void)NewGray(Rect(INT_MIN, 0, INT_MAX, 1)), "NewGray Rectangle has huge");
  // Luma alone, 1.6e9 bytes, would fit; the 4:2:0 chroma adds half as much again and passes
  // INT_MAX.
  EXPECT_DEATH((void)NewYCbCr(Rect(0, 0, 40000, 40000), YCbCrSubsampleRatio::k420),
               "NewYCbCr Rectangle has huge");
  EXPECT_EQ(NewAlpha(Rect(3, 3, 3, 3))->Pix.size(), 0u);
}

// The checks that let a decoder refuse outside dimensions instead of stopping.
TEST(NewImages, SizeChecksMatchTheConstructors) {
  EXPECT_TRUE(CheckNewSize(Rect(0, 0, 640, 480), RGBA::kPixelSize).ok());
  EXPECT_TRUE(CheckNewSize(Rect(0, 0, 0, 0), RGBA::kPixelSize).ok());
  EXPECT_EQ(CheckNewSize(Rect(0, 0, 65535, 65535), RGBA::kPixelSize).message(),
            "image: rectangle (0,0)-(65535,65535) has huge or negative dimensions");
  EXPECT_FALSE(CheckNewSize(Rectangle{{0, 0}, {-1, 4}}, Gray::kPixelSize).ok());
  EXPECT_FALSE(CheckNewSize(Rect(0, 0, 1 << 16, 1 << 14), RGBA64::kPixelSize).ok());
  // The rectangle refused above at 8 bytes per pixel holds 2^30 pixels and fits at one byte each.
  EXPECT_TRUE(CheckNewSize(Rect(0, 0, 1 << 16, 1 << 14), Gray::kPixelSize).ok());

  EXPECT_TRUE(CheckNewYCbCrSize(Rect(0, 0, 1920, 1080), YCbCrSubsampleRatio::k420).ok());
  EXPECT_FALSE(CheckNewYCbCrSize(Rect(0, 0, 40000, 40000), YCbCrSubsampleRatio::k420).ok());
  // 30000 × 30000 fits alone (1.35e9 bytes with 4:2:0 chroma) but not with an alpha plane.
  EXPECT_TRUE(CheckNewYCbCrSize(Rect(0, 0, 30000, 30000), YCbCrSubsampleRatio::k420).ok());
  // The alpha plane adds 0.9e9 bytes, giving 2.25e9 against a limit of about 2.147e9.
  EXPECT_FALSE(CheckNewYCbCrSize(Rect(0, 0, 30000, 30000), YCbCrSubsampleRatio::k420, true).ok());
}

}  // namespace
}  // namespace lumora::image
