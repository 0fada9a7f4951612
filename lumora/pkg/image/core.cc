/*
 * Names the image kinds, allocates pixel storage, joins the owners of two buffers, and checks
 * sizes. CheckNewSize judges the dimensions of an image still to be made, while CheckPlane tests
 * whether an existing span can hold a given layout. Both return an Error and leave the reaction to
 * the caller; PanicHugeOrNegative ends in Panic instead.
 */
#include "lumora/pkg/image/core.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "lumora/pkg/image/plane.h"

namespace lumora::image {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::YCbCr:
      return "YCbCr";
    case Kind::YCbCrPacked:
      return "YCbCrPacked";
    case Kind::NYCbCrA:
      return "NYCbCrA";
    case Kind::RGBA:
      return "RGBA";
    case Kind::RGBA64:
      return "RGBA64";
    case Kind::NRGBA:
      return "NRGBA";
    case Kind::NRGBA64:
      return "NRGBA64";
    case Kind::Gray:
      return "Gray";
    case Kind::Gray16:
      return "Gray16";
    case Kind::Alpha:
      return "Alpha";
    case Kind::Alpha16:
      return "Alpha16";
    case Kind::CMYK:
      return "CMYK";
    case Kind::Paletted:
      return "Paletted";
    case Kind::Other:
      return "Other";
  }
  return "Unknown";
}

Bytes MakeBytes(std::size_t n) {
  auto storage = std::make_shared<std::vector<uint8_t>>(n);
  std::span<uint8_t> span(storage->data(), storage->size());
  // The span is taken before storage moves into the owner. It stays valid because the move only
  // hands over the pointer, and nothing here resizes the vector afterwards.
  return Bytes{span, std::move(storage)};
}

std::shared_ptr<const void> JoinOwners(std::shared_ptr<const void> a,
                                       std::shared_ptr<const void> b) {
  if (!a) return b;
  if (!b) return a;
  using Pair = std::pair<std::shared_ptr<const void>, std::shared_ptr<const void>>;
  return std::make_shared<const Pair>(std::move(a), std::move(b));
}

Error CheckNewSize(Rectangle r, int bytesPerPixel) {
  if (bytesPerPixel <= 0 || internal::TotalBytesOrNegative(
                                {{internal::Width(r), internal::Height(r), bytesPerPixel}}) < 0) {
    return Errorf("image: rectangle {} has huge or negative dimensions", r);
  }
  return Error();
}

namespace internal {

void PanicHugeOrNegative(std::string_view who) {
  Panic(fmt::format("image: {} Rectangle has huge or negative dimensions", who));
}

Error CheckPlane(std::string_view what, std::size_t size, int stride, int64_t w, int64_t h, int n) {
  if (w < 0 || h < 0) return Errorf("image: {} rectangle has negative dimensions", what);
  // An empty rectangle touches no byte, so it passes whatever the stride and size, and h - 1 below
  // is never negative.
  if (w == 0 || h == 0) return Error();
  const int64_t row = w * n;
  if (stride < row) {
    return Errorf("image: {} stride {} shorter than a row of {} bytes", what, stride, row);
  }
  // The last row needs only its own bytes, not a full stride: three rows of 8 bytes at stride 10
  // need 2 * 10 + 8 = 28. The 64-bit arithmetic keeps a sum above INT_MAX intact for the next
  // check.
  const int64_t need = (h - 1) * stride + row;
  if (need > INT_MAX) return Errorf("image: {} plane of {} bytes is too large", what, need);
  if (static_cast<int64_t>(size) < need) {
    return Errorf("image: {} plane of {} bytes shorter than the {} bytes needed", what, size, need);
  }
  return Error();
}

}  // namespace internal
}  // namespace lumora::image
