// Planar YCbCr images, full-range as in JFIF: YCbCr, and NYCbCrA with a non-premultiplied alpha
// plane. See core.h for what every image promises.
//
// The Y plane has one sample per pixel. The Cb and Cr planes share one stride and hold one sample
// per block of pixels given by the subsampling ratio: 4:4:4 1×1, 4:2:2 2×1, 4:2:0 2×2, 4:4:0 1×2,
// 4:1:1 4×1, 4:1:0 4×2 (width × height). Blocks are aligned to even (or multiple-of-four)
// absolute coordinates, so a rectangle with odd edges has partial blocks at its borders, and the
// chroma planes are rounded up to hold them: `ChromaRect`.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lumora/base/expected.h"
#include "lumora/pkg/image/core.h"

namespace lumora::image {

// The numeric values are fixed: other parts store and compare them.
enum class YCbCrSubsampleRatio {
  k444 = 0,
  k422 = 1,
  k420 = 2,
  k440 = 3,
  k411 = 4,
  k410 = 5,
};

// "YCbCrSubsampleRatio444", "YCbCrSubsampleRatio422", ...; "YCbCrSubsampleRatioUnknown" for a
// value outside the enumeration. Also what fmt prints for a ratio.
[[nodiscard]] std::string_view SubsampleRatioName(YCbCrSubsampleRatio r);

// The chroma blocks covering r, in chroma sample coordinates: for 4:2:0 and r = (0, 0)-(5, 3)
// that is (0, 0)-(3, 2). Its size is the size of each chroma plane of an image of r. An unknown
// ratio counts as 4:4:4.
[[nodiscard]] Rectangle ChromaRect(Rectangle r, YCbCrSubsampleRatio ratio);

// The fields and offsets shared by YCbCr and NYCbCrA. Sample (x, y) of the Y plane is at
// `YOffset(x, y)`, its chroma samples at `COffset(x, y)`; the planes start at Rect.Min.
struct YCbCrPlanes {
  std::span<uint8_t> Y, Cb, Cr;
  int YStride = 0;
  int CStride = 0;
  YCbCrSubsampleRatio SubsampleRatio = YCbCrSubsampleRatio::k444;
  Rectangle Rect;
  std::shared_ptr<const void> Owner;

  // Unchecked offsets of the samples of pixel (x, y).
  int YOffset(int x, int y) const;
  int COffset(int x, int y) const;

  // The colour at (x, y) when it lies inside Rect and its samples inside the planes.
  bool YCbCrAtChecked(int x, int y, YCbCrColor& out) const;
};

// Not drawable: one chroma sample is shared by several pixels.
class YCbCr final : public Image, public YCbCrPlanes {
 public:
  Kind kind() const override { return Kind::YCbCr; }
  Rectangle Bounds() const override { return Rect; }
  Color64 At(int x, int y) const override;
  // The stored samples; all zero outside the bounds.
  YCbCrColor YCbCrAt(int x, int y) const;

  // A view of the part inside r, sharing planes and owner (see PackedImage::SubImage).
  std::shared_ptr<YCbCr> SubImage(Rectangle r) const;
};

// The byte order of the four-byte groups of interleaved 4:2:2: Y0 Cb Y1 Cr, or Cb Y0 Cr Y1.
enum class YCbCrPackedOrder {
  YUY2 = 0,
  UYVY = 1,
};

// Interleaved YCbCr 4:2:2 as cameras deliver it: one plane `Pix` of four-byte groups, each two
// horizontally adjacent pixels with their shared Cb and Cr, rows `Stride` bytes apart. Groups
// are aligned to even absolute x, as the chroma blocks of a YCbCr 4:2:2 image, and Pix[0] is the
// first byte of the group that holds Rect.Min; a row of r holds the groups of ChromaRect(r,
// k422). Every pixel has the colour of a YCbCr 4:2:2 image with the same samples. Not drawable.
class YCbCrPacked final : public Image {
 public:
  std::span<uint8_t> Pix;
  int Stride = 0;
  YCbCrPackedOrder Order = YCbCrPackedOrder::YUY2;
  Rectangle Rect;
  std::shared_ptr<const void> Owner;

  Kind kind() const override { return Kind::YCbCrPacked; }
  Rectangle Bounds() const override { return Rect; }
  Color64 At(int x, int y) const override;
  // The stored samples; all zero outside the bounds or the plane.
  YCbCrColor YCbCrAt(int x, int y) const;
  // The offset in Pix of the group that holds pixel (x, y); not checked.
  int64_t GroupOffset(int x, int y) const;
};

// An image that views interleaved 4:2:2 groups kept alive by owner. Fails, keeping nothing, when
// the stride is shorter than a row of groups, the plane is too short for r, or the order is
// unknown.
[[nodiscard]] Expected<std::shared_ptr<YCbCrPacked>> NewYCbCrPackedView(
    std::span<uint8_t> pix, int stride, YCbCrPackedOrder order, Rectangle r,
    std::shared_ptr<const void> owner);

// YCbCr with an alpha plane of one byte per pixel; the colour is not premultiplied.
class NYCbCrA final : public Image, public YCbCrPlanes {
 public:
  std::span<uint8_t> A;
  int AStride = 0;

  Kind kind() const override { return Kind::NYCbCrA; }
  Rectangle Bounds() const override { return Rect; }
  Color64 At(int x, int y) const override;
  NYCbCrAColor NYCbCrAAt(int x, int y) const;
  int AOffset(int x, int y) const;

  std::shared_ptr<NYCbCrA> SubImage(Rectangle r) const;
};

// A fresh image for r: zero-filled planes in one allocation, YStride = r.Dx(), CStride = the
// width of ChromaRect(r, ratio) (and AStride = r.Dx()). Negative or huge dimensions stop the
// process, as for NewRGBA.
[[nodiscard]] std::shared_ptr<YCbCr> NewYCbCr(Rectangle r, YCbCrSubsampleRatio ratio);
[[nodiscard]] std::shared_ptr<NYCbCrA> NewNYCbCrA(Rectangle r, YCbCrSubsampleRatio ratio);

// An error unless NewYCbCr (or, with alpha, NewNYCbCrA) can make an image of r; see CheckNewSize.
[[nodiscard]] Error CheckNewYCbCrSize(Rectangle r, YCbCrSubsampleRatio ratio, bool alpha = false);

// Images that view existing planes kept alive by owner. Fails, keeping nothing, when a stride is
// shorter than a row of its plane (ChromaRect for Cb and Cr) or a plane is too short for r.
[[nodiscard]] Expected<std::shared_ptr<YCbCr>> NewYCbCrView(
    std::span<uint8_t> y, std::span<uint8_t> cb, std::span<uint8_t> cr, int ystride, int cstride,
    YCbCrSubsampleRatio ratio, Rectangle r, std::shared_ptr<const void> owner);
[[nodiscard]] Expected<std::shared_ptr<NYCbCrA>> NewNYCbCrAView(
    std::span<uint8_t> y, std::span<uint8_t> cb, std::span<uint8_t> cr, std::span<uint8_t> a,
    int ystride, int cstride, int astride, YCbCrSubsampleRatio ratio, Rectangle r,
    std::shared_ptr<const void> owner);

}  // namespace lumora::image

template <>
struct fmt::formatter<lumora::image::YCbCrSubsampleRatio> : fmt::formatter<std::string_view> {
  auto format(lumora::image::YCbCrSubsampleRatio r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(lumora::image::SubsampleRatioName(r), ctx);
  }
};
