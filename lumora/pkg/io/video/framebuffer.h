// A reusable deep copy of one image at a time.
//
// `StoreCopy` copies an image's pixel planes back to back into one byte array that only grows,
// and describes the copy with an image object that is reused while the kind stays the same: a
// frame of the same kind and no larger size allocates nothing. Kinds without planes of their own
// kind here (paletted images, images of other packages) are stored as an RGBA copy.
//
// Ownership: the copy returned by `Load` shares the array, so it stays valid memory for as long as
// it is held; its pixels are overwritten by the next `StoreCopy`. Not synchronised: a FrameBuffer
// belongs to one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/video/video.h"

namespace lumora::video {

class FrameBuffer {
 public:
  // A buffer of initialSize zero bytes and no stored image.
  explicit FrameBuffer(size_t initialSize);
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Makes the stored image a deep copy of src, with src's rectangle, strides and ratio. A null
  // src clears the stored image.
  void StoreCopy(ImagePtr src);

  // The stored copy, null before the first StoreCopy.
  [[nodiscard]] ImagePtr Load() const { return tmp_; }

  // Writes the arrays one after the other from offset 0, growing the buffer to their total size
  // when it is shorter (into a new array: copies handed out earlier keep the old one).
  void storeInOrder(std::initializer_list<std::span<const uint8_t>> srcs);

  // The bytes of the buffer (the stored planes from offset 0, then stale bytes).
  std::span<const uint8_t> bytes() const { return {buffer_->data(), buffer_->size()}; }

 private:
  template <typename T>
  void StorePacked(const T& src);
  template <typename T>
  void StorePlanar(const T& src);
  void StoreInterleaved(const image::YCbCrPacked& src);
  template <typename T>
  T& Reuse(const T& src);

  std::shared_ptr<std::vector<uint8_t>> buffer_;
  ImagePtr tmp_;
  std::shared_ptr<image::RGBA> rgba_;  // the RGBA form of kinds stored as RGBA
};

[[nodiscard]] std::unique_ptr<FrameBuffer> NewFrameBuffer(size_t initialSize);

}  // namespace lumora::video
