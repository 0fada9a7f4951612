/*
 * Copies an image's planes into one shared byte array and describes them with an image object of
 * the same kind. StoreCopy picks a path by kind; each path trims the planes to the bytes in use,
 * writes them through storeInOrder, refreshes the describing object through Reuse, and points its
 * planes into the array. That order matters, because storeInOrder may replace the array. Kinds
 * without a direct path are first converted to RGBA and then take the packed path.
 */
#include "lumora/pkg/io/video/framebuffer.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "lumora/pkg/io/video/convert.h"

namespace lumora::video {

namespace {

// The bytes of a plane that its rectangle reaches: rows of rowBytes, stride apart. The whole span
// when the fields do not describe a sound layout, so that the copy reads as the source does.
std::span<const uint8_t> Used(std::span<const uint8_t> plane, int64_t stride, int64_t rowBytes,
                              int64_t rows) {
  if (rows <= 0 || rowBytes <= 0) return plane.first(0);
  if (stride < rowBytes) return plane;
  // The last row needs no padding after it: 6 rows of 14 bytes with stride 21 need 5 * 21 + 14 =
  // 119 bytes. The minimum below keeps the span inside a plane shorter than that.
  const int64_t need = (rows - 1) * stride + rowBytes;
  return plane.first(static_cast<size_t>(std::min<int64_t>(need, int64_t(plane.size()))));
}

std::span<uint8_t> Mutable(std::vector<uint8_t>& buf, size_t at, size_t n) {
  return {buf.data() + at, n};
}

}  // namespace

FrameBuffer::FrameBuffer(size_t initialSize)
    : buffer_(std::make_shared<std::vector<uint8_t>>(initialSize)) {}

std::unique_ptr<FrameBuffer> NewFrameBuffer(size_t initialSize) {
  return std::make_unique<FrameBuffer>(initialSize);
}

void FrameBuffer::storeInOrder(std::initializer_list<std::span<const uint8_t>> srcs) {
  size_t needed = 0;
  for (std::span<const uint8_t> s : srcs) needed += s.size();
  // A smaller image leaves the size alone, so the bytes after its planes are stale.
  if (buffer_->size() < needed) {
    if (buffer_->capacity() >= needed) {
      buffer_->resize(needed);  // in place: the data does not move
    } else {
      // Copies handed out earlier still view the old array; they keep it alive.
      buffer_ = std::make_shared<std::vector<uint8_t>>(needed);
    }
  }
  size_t at = 0;
  for (std::span<const uint8_t> s : srcs) {
    // memmove: a source may be a copy stored here before.
    if (!s.empty()) std::memmove(buffer_->data() + at, s.data(), s.size());
    at += s.size();
  }
}

template <typename T>
T& FrameBuffer::Reuse(const T& src) {
  // A change of kind needs a new object, and holders of the old one keep it unchanged. With the
  // same kind the object is overwritten, so earlier results of Load then describe the new image.
  if (tmp_ == nullptr || tmp_->kind() != src.kind()) {
    auto fresh = std::make_shared<T>(src);
    T& ref = *fresh;
    tmp_ = std::move(fresh);
    return ref;
  }
  T& same = static_cast<T&>(*tmp_);
  // Brings over rectangle, strides and ratio, but also the source's plane spans and owner. The
  // caller must repoint those into the buffer afterwards.
  same = src;
  return same;
}

template <typename T>
void FrameBuffer::StorePacked(const T& src) {
  // Widened to 64 bits before multiplying by the pixel size. An empty rectangle gives zero rows
  // and so an empty span.
  const auto pix = Used(src.Pix, src.Stride, int64_t{src.Rect.Dx()} * T::kPixelSize,
                        src.Rect.Empty() ? 0 : src.Rect.Dy());
  storeInOrder({pix});
  T& copy = Reuse(src);
  copy.Pix = Mutable(*buffer_, 0, pix.size());
  // The copy shares ownership of the array, which keeps its spans valid after the buffer moves on
  // to a larger one.
  copy.Owner = buffer_;
}

template <typename T>
void FrameBuffer::StorePlanar(const T& src) {
  const image::Rectangle r = src.Rect;
  const int64_t rows = r.Empty() ? 0 : r.Dy();
  const image::Rectangle c = image::ChromaRect(r, src.SubsampleRatio);
  const auto y = Used(src.Y, src.YStride, r.Dx(), rows);
  const auto cb = Used(src.Cb, src.CStride, c.Dx(), c.Dy());
  const auto cr = Used(src.Cr, src.CStride, c.Dx(), c.Dy());
  std::span<const uint8_t> a;
  if constexpr (std::is_same_v<T, image::NYCbCrA>) {
    a = Used(src.A, src.AStride, r.Dx(), rows);
    storeInOrder({y, cb, cr, a});
  } else {
    storeInOrder({y, cb, cr});
  }
  T& copy = Reuse(src);
  // The planes are laid out in the order they were stored. Offsets use the trimmed sizes taken
  // before the store, not src, which may be the very object being updated.
  size_t at = 0;
  copy.Y = Mutable(*buffer_, at, y.size());
  at += y.size();
  copy.Cb = Mutable(*buffer_, at, cb.size());
  at += cb.size();
  copy.Cr = Mutable(*buffer_, at, cr.size());
  at += cr.size();
  if constexpr (std::is_same_v<T, image::NYCbCrA>) copy.A = Mutable(*buffer_, at, a.size());
  copy.Owner = buffer_;
}

void FrameBuffer::StoreInterleaved(const image::YCbCrPacked& src) {
  const image::Rectangle c = image::ChromaRect(src.Rect, image::YCbCrSubsampleRatio::k422);
  // A row is counted in four-byte groups of two pixels, so its length comes from the 4:2:2 chroma
  // width rather than the pixel width.
  const auto pix =
      Used(src.Pix, src.Stride, int64_t{c.Dx()} * 4, src.Rect.Empty() ? 0 : src.Rect.Dy());
  storeInOrder({pix});
  image::YCbCrPacked& copy = Reuse(src);
  copy.Pix = Mutable(*buffer_, 0, pix.size());
  copy.Owner = buffer_;
}

void FrameBuffer::StoreCopy(ImagePtr src) {
  if (src == nullptr) {
    // Drops the description only; the byte array stays for the next image.
    tmp_ = nullptr;
    return;
  }
  using image::Kind;
  switch (src->kind()) {
    case Kind::Alpha:
      return StorePacked(static_cast<const image::Alpha&>(*src));
    case Kind::Alpha16:
      return StorePacked(static_cast<const image::Alpha16&>(*src));
    case Kind::CMYK:
      return StorePacked(static_cast<const image::CMYK&>(*src));
    case Kind::Gray:
      return StorePacked(static_cast<const image::Gray&>(*src));
    case Kind::Gray16:
      return StorePacked(static_cast<const image::Gray16&>(*src));
    case Kind::NRGBA:
      return StorePacked(static_cast<const image::NRGBA&>(*src));
    case Kind::NRGBA64:
      return StorePacked(static_cast<const image::NRGBA64&>(*src));
    case Kind::RGBA:
      return StorePacked(static_cast<const image::RGBA&>(*src));
    case Kind::RGBA64:
      return StorePacked(static_cast<const image::RGBA64&>(*src));
    case Kind::NYCbCrA:
      return StorePlanar(static_cast<const image::NYCbCrA&>(*src));
    case Kind::YCbCr:
      return StorePlanar(static_cast<const image::YCbCr&>(*src));
    case Kind::YCbCrPacked:
      return StoreInterleaved(static_cast<const image::YCbCrPacked&>(*src));
    case Kind::Paletted:
    case Kind::Other:
      break;
  }
  // Everything else is stored in its RGBA form, converted through an RGBA image kept for it.
  if (rgba_ == nullptr) rgba_ = std::make_shared<image::RGBA>();
  // The conversion target is separate from the stored copy, so its pixels are copied once more
  // into the shared array.
  imageToRGBA(rgba_.get(), *src);
  StorePacked(static_cast<const image::RGBA&>(*rgba_));
}

}  // namespace lumora::video
