/*
 * Copies a chunk into a record kept for its layout and makes that record the current copy.
 * `StoreCopy` picks the layout by dynamic type, creates the record on first use, fills in samples
 * and size, and points `tmp_` at it. Records of the other layouts stay allocated, so switching
 * back and forth loses no storage.
 */
#include "lumora/pkg/wave/buffer.h"

#include "lumora/base/panic.h"

namespace lumora::wave {
namespace {

// Makes dst an exact copy of src, reusing dst's storage when it is large enough and otherwise
// replacing it by storage of exactly the needed size.
template <typename T>
void copyInto(std::vector<T>& dst, const std::vector<T>& src) {
  // The old samples are about to be replaced, so a fresh vector spares moving them, as a plain
  // reserve on dst would.
  if (dst.capacity() < src.size()) {
    std::vector<T> grown;
    grown.reserve(src.size());
    dst.swap(grown);
  }
  // Sets the length too: 480 values after 960 leave a size of 480 and the larger capacity.
  dst.assign(src.begin(), src.end());
}

// Matches the number of channel arrays first, then copies channel by channel. Going from 4
// channels to 1 parks arrays 3, 2, 1 in `spare`; taking them from the back returns 1, 2, 3 to
// their old places with their capacity.
template <typename T>
void copyPlanes(std::vector<std::vector<T>>& dst, const std::vector<std::vector<T>>& src,
                std::vector<std::vector<T>>& spare) {
  while (dst.size() > src.size()) {
    spare.push_back(std::move(dst.back()));
    dst.pop_back();
  }
  if (dst.capacity() < src.size()) dst.reserve(src.size());
  while (dst.size() < src.size()) {
    if (spare.empty()) {
      dst.emplace_back();
    } else {
      dst.push_back(std::move(spare.back()));
      spare.pop_back();
    }
  }
  for (size_t ch = 0; ch < src.size(); ++ch) copyInto(dst[ch], src[ch]);
}

template <typename Layout>
Layout& slot(std::shared_ptr<Layout>& record) {
  if (record == nullptr) record = std::make_shared<Layout>();
  return *record;
}

}  // namespace

// A null pointer fails each cast and gives false. The layouts listed here must match the branches
// of `StoreCopy`.
bool Buffer::Copyable(const Audio* src) {
  return dynamic_cast<const Int16Interleaved*>(src) != nullptr ||
         dynamic_cast<const Int16NonInterleaved*>(src) != nullptr ||
         dynamic_cast<const Float32Interleaved*>(src) != nullptr ||
         dynamic_cast<const Float32NonInterleaved*>(src) != nullptr;
}

void Buffer::StoreCopy(const Audio* src) {
  // Copying the buffer's own chunk onto itself: it already is the copy.
  if (src != nullptr && src == tmp_.get()) return;

  if (const auto* s = dynamic_cast<const Int16Interleaved*>(src)) {
    Int16Interleaved& d = slot(bufferInt16Interleaved_);
    copyInto(d.Data, s->Data);
    d.Size = s->Size;
    tmp_ = bufferInt16Interleaved_;
  } else if (const auto* s = dynamic_cast<const Int16NonInterleaved*>(src)) {
    Int16NonInterleaved& d = slot(bufferInt16NonInterleaved_);
    copyPlanes(d.Data, s->Data, spareInt16_);
    d.Size = s->Size;
    tmp_ = bufferInt16NonInterleaved_;
  } else if (const auto* s = dynamic_cast<const Float32Interleaved*>(src)) {
    Float32Interleaved& d = slot(bufferFloat32Interleaved_);
    copyInto(d.Data, s->Data);
    d.Size = s->Size;
    tmp_ = bufferFloat32Interleaved_;
  } else if (const auto* s = dynamic_cast<const Float32NonInterleaved*>(src)) {
    Float32NonInterleaved& d = slot(bufferFloat32NonInterleaved_);
    copyPlanes(d.Data, s->Data, spareFloat32_);
    d.Size = s->Size;
    tmp_ = bufferFloat32NonInterleaved_;
  } else {
    Panic("Unsupported format");
  }
}

}  // namespace lumora::wave
