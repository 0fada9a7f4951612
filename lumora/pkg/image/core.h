// The image interfaces and the storage that images view.
//
// An image is a rectangle over row-major pixel planes. Each concrete kind (rgba.h, gray.h,
// cmyk.h, paletted.h, ycbcr.h) is a plain description with public fields, as in Go's image
// package: plane spans, strides, the rectangle, and `Owner`, a shared reference that keeps the
// planes' storage alive. An image never points into memory that can be freed under it: whoever
// builds an image over someone else's bytes (a raw frame) puts that buffer's owner in `Owner`.
// Copying an image object copies the description, not the pixels: the copy views the same
// planes and shares their owner.
//
// Pixel (x, y) of a plane lives at byte (y - Rect.Min.Y) * Stride + (x - Rect.Min.X) * size:
// plane spans start at the pixel Rect.Min, also for sub-images.
//
// `At` outside the rectangle returns transparent black (all zero); `Set` outside it does nothing.
// Both also stay inside the plane spans when the fields describe more pixels than the spans hold
// (such a pixel reads as zero and is not written). Images are not synchronised: many threads may
// read one image, a writer needs exclusive use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lumora/base/error.h"
#include "lumora/pkg/image/color.h"
#include "lumora/pkg/image/geom.h"

namespace lumora::image {

// The concrete kinds, for dispatch without dynamic_cast. `Other` is for image types defined
// outside this package.
enum class Kind {
  YCbCr,
  YCbCrPacked,
  NYCbCrA,
  RGBA,
  RGBA64,
  NRGBA,
  NRGBA64,
  Gray,
  Gray16,
  Alpha,
  Alpha16,
  CMYK,
  Paletted,
  Other,
};

// "YCbCr", "YCbCrPacked", "NYCbCrA", "RGBA", ... "Other"; "Unknown" for a value outside the
// enumeration.
[[nodiscard]] std::string_view KindName(Kind k);

class Image {
 public:
  virtual ~Image() = default;

  virtual Kind kind() const = 0;
  virtual Rectangle Bounds() const = 0;
  // The colour of pixel (x, y); transparent black outside the bounds.
  virtual Color64 At(int x, int y) const = 0;

 protected:
  Image() = default;
  Image(const Image&) = default;
  Image& operator=(const Image&) = default;
};

// An image that can be drawn into pixel by pixel, through the colour model of its kind (for
// instance an RGBA image keeps the top byte of each component, a gray image the luma).
class Drawable : public Image {
 public:
  // Stores c at (x, y); does nothing outside the bounds.
  virtual void Set(int x, int y, Color64 c) = 0;

 protected:
  Drawable() = default;
  Drawable(const Drawable&) = default;
  Drawable& operator=(const Drawable&) = default;
};

// An error unless a fresh single-plane image of r with `bytesPerPixel` bytes per pixel can be
// made (`T::kPixelSize` of the kind): its dimensions are not negative and its plane holds at most
// INT_MAX bytes. Check dimensions that come from outside data with this before calling a `New...`
// constructor, which stops the process on them.
[[nodiscard]] Error CheckNewSize(Rectangle r, int bytesPerPixel);

// A span of bytes together with the shared owner of its storage.
struct Bytes {
  std::span<uint8_t> span;
  std::shared_ptr<const void> owner;
};

// n zero-filled bytes in fresh storage of their own.
[[nodiscard]] Bytes MakeBytes(std::size_t n);

// One owner that keeps both a and b alive (for an image whose planes come from two buffers);
// either may be null.
[[nodiscard]] std::shared_ptr<const void> JoinOwners(std::shared_ptr<const void> a,
                                                     std::shared_ptr<const void> b);

}  // namespace lumora::image
