// Allocation and layout checks shared by the image kinds; not part of the public interface.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/base/panic.h"
#include "lumora/pkg/image/core.h"

namespace lumora::image::internal {

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Width and height of r without overflow.
inline int64_t Width(const Rectangle& r) { return int64_t{r.Max.X} - r.Min.X; }
inline int64_t Height(const Rectangle& r) { return int64_t{r.Max.Y} - r.Min.Y; }

// The byte count of planes of the given sizes, each (w, h, bytes per sample); -1 when a size is
// negative or the total exceeds INT_MAX (the limit that keeps every offset within an int).
struct PlaneSize {
  int64_t w, h, n;
};
inline int64_t TotalBytesOrNegative(std::initializer_list<PlaneSize> planes) {
  int64_t total = 0;
  for (const PlaneSize& p : planes) {
    if (p.w < 0 || p.h < 0) return -1;
    if (p.w != 0 && p.h > (INT_MAX / p.n) / p.w) return -1;
    total += p.w * p.h * p.n;
    if (total > INT_MAX) return -1;
  }
  return total;
}

// As TotalBytesOrNegative, but stops the process where that gives -1.
[[noreturn]] void PanicHugeOrNegative(std::string_view who);
inline std::size_t TotalBytes(std::string_view who, std::initializer_list<PlaneSize> planes) {
  const int64_t total = TotalBytesOrNegative(planes);
  if (total < 0) PanicHugeOrNegative(who);
  return static_cast<std::size_t>(total);
}

// An error unless a plane of `size` bytes holds rows of `w` samples of `n` bytes, `h` rows,
// `stride` bytes apart, with every offset within an int.
[[nodiscard]] Error CheckPlane(std::string_view what, std::size_t size, int stride, int64_t w,
                               int64_t h, int n);

template <typename T>
std::shared_ptr<T> NewPacked(std::string_view who, Rectangle r) {
  const std::size_t len = TotalBytes(who, {{Width(r), Height(r), T::kPixelSize}});
  Bytes b = MakeBytes(len);
  auto img = std::make_shared<T>();
  img->Pix = b.span;
  img->Stride = static_cast<int>(Width(r) * T::kPixelSize);
  img->Rect = r;
  img->Owner = std::move(b.owner);
  return img;
}

template <typename T>
Expected<std::shared_ptr<T>> NewPackedView(std::string_view what, std::span<uint8_t> pix,
                                           int stride, Rectangle r,
                                           std::shared_ptr<const void> owner) {
  if (Error err = CheckPlane(what, pix.size(), stride, Width(r), Height(r), T::kPixelSize); err) {
    return Unexpected(err);
  }
  auto img = std::make_shared<T>();
  img->Pix = pix;
  img->Stride = stride;
  img->Rect = r;
  img->Owner = std::move(owner);
  return img;
}

}  // namespace lumora::image::internal
