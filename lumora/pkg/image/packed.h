// The common shape of the single-plane kinds (RGBA, RGBA64, NRGBA, NRGBA64, Gray, Gray16,
// Alpha, Alpha16, CMYK, Paletted): one plane `Pix` of `kPixelSize` bytes per pixel, 16-bit
// samples stored big-endian, rows `Stride` bytes apart, the pixel Rect.Min at Pix[0].
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lumora/pkg/image/core.h"

namespace lumora::image {

template <typename Self, int kBytesPerPixel, Kind kKind>
class PackedImage : public Drawable {
 public:
  static constexpr int kPixelSize = kBytesPerPixel;

  std::span<uint8_t> Pix;
  int Stride = 0;
  Rectangle Rect;
  std::shared_ptr<const void> Owner;

  Kind kind() const override { return kKind; }
  Rectangle Bounds() const override { return Rect; }

  // The index in Pix of the first byte of pixel (x, y). Not checked: callers that may pass a
  // point outside Rect use `PixelAt`.
  int PixOffset(int x, int y) const {
    return (y - Rect.Min.Y) * Stride + (x - Rect.Min.X) * kPixelSize;
  }

  // The first byte of pixel (x, y), or null when (x, y) lies outside Rect or its bytes lie
  // outside Pix.
  uint8_t* PixelAt(int x, int y) const {
    if (!Rect.Contains({x, y})) return nullptr;
    const int64_t off = int64_t{y - Rect.Min.Y} * Stride + int64_t{x - Rect.Min.X} * kPixelSize;
    if (off < 0 || off + kPixelSize > static_cast<int64_t>(Pix.size())) return nullptr;
    return Pix.data() + off;
  }

  // A view of the part of this image inside r, sharing its pixels and owner; an image with an
  // empty rectangle when r does not overlap the bounds.
  std::shared_ptr<Self> SubImage(Rectangle r) const {
    auto sub = std::make_shared<Self>(static_cast<const Self&>(*this));
    r = r.Intersect(Rect);
    if (r.Empty()) {
      sub->Pix = {};
      sub->Rect = Rectangle{};
      return sub;
    }
    const int64_t off =
        int64_t{r.Min.Y - Rect.Min.Y} * Stride + int64_t{r.Min.X - Rect.Min.X} * kPixelSize;
    sub->Pix = off >= 0 && off <= static_cast<int64_t>(Pix.size()) ? Pix.subspan(off)
                                                                   : std::span<uint8_t>{};
    sub->Rect = r;
    return sub;
  }

 protected:
  PackedImage() = default;
  PackedImage(const PackedImage&) = default;
  PackedImage& operator=(const PackedImage&) = default;
};

}  // namespace lumora::image
