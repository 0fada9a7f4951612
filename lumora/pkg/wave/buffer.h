// A reusable private copy of audio chunks.
//
// `Buffer` keeps a deep copy of the last chunk given to `StoreCopy`, for consumers that must not
// share the producer's storage. The copy has the source's `Size` and exactly the source's `Data`
// (never values left over from an earlier, larger chunk), and shares no storage with it. Storage
// is kept per layout and only grows, so a steady stream of chunks no larger than the largest seen
// so far is copied without allocating.
//
// `Load` returns the copy. The same chunk object is reused for every copy of that layout: what it
// holds is valid until the next `StoreCopy`, and the object stays alive as long as someone holds
// it. A Buffer belongs to one consumer and is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lumora/pkg/wave/audio.h"

namespace lumora::wave {

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Copies `src` (one of the four layouts). Any other kind, or null, is a programming error that
  // stops the process with "Unsupported format".
  void StoreCopy(const Audio* src);

  // True when `src` is one of the four layouts, which StoreCopy accepts.
  [[nodiscard]] static bool Copyable(const Audio* src);

  // The last copy; null before the first StoreCopy.
  [[nodiscard]] AudioPtr Load() const { return tmp_; }

 private:
  std::shared_ptr<Float32Interleaved> bufferFloat32Interleaved_;
  std::shared_ptr<Float32NonInterleaved> bufferFloat32NonInterleaved_;
  std::shared_ptr<Int16Interleaved> bufferInt16Interleaved_;
  std::shared_ptr<Int16NonInterleaved> bufferInt16NonInterleaved_;
  // Channel arrays set aside when a non-interleaved copy has fewer channels than the one before,
  // so their storage is not lost.
  std::vector<std::vector<float>> spareFloat32_;
  std::vector<std::vector<int16_t>> spareInt16_;
  AudioPtr tmp_;
};

}  // namespace lumora::wave
