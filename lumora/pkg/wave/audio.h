// Audio chunks: a block of samples for several channels.
//
// `Audio` is what audio readers hand out. Four layouts implement it: 16-bit integer or 32-bit
// float samples, either interleaved (one array, frame after frame, one sample per channel in
// channel order) or non-interleaved (one array per channel). Each layout is a plain record with
// public `Data` and `Size`; the record owns its samples.
//
// `At` and the setters read and write the sample `i` of channel `ch` and require
// 0 <= i < Size.Len and 0 <= ch < Size.Channels, with `Data` holding that place. A place outside
// the chunk is a programming error and stops the process with a message naming the place and the
// chunk; it is never read or written.
//
// Chunks handed out by shared readers are shared by several consumers: treat them as read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lumora/pkg/wave/sample.h"

namespace lumora::wave {

struct ChunkInfo {
  int64_t Len = 0;           // samples per channel
  int64_t Channels = 0;      // channel count
  int64_t SamplingRate = 0;  // samples per second per channel; 0 when not known

  friend bool operator==(const ChunkInfo&, const ChunkInfo&) = default;
};

class Audio {
 public:
  virtual ~Audio() = default;
  [[nodiscard]] virtual Sample At(int64_t i, int64_t ch) const = 0;
  [[nodiscard]] virtual wave::ChunkInfo ChunkInfo() const = 0;
  // Int16SampleFormat() for the 16-bit layouts, Float32SampleFormat() for the float ones.
  [[nodiscard]] virtual const wave::SampleFormat& SampleFormat() const = 0;
};
using AudioPtr = std::shared_ptr<Audio>;

// Sample i of channel ch is Data[i * Channels + ch].
class Int16Interleaved final : public Audio {
 public:
  std::vector<int16_t> Data;
  wave::ChunkInfo Size;

  [[nodiscard]] Sample At(int64_t i, int64_t ch) const override;
  [[nodiscard]] wave::ChunkInfo ChunkInfo() const override { return Size; }
  [[nodiscard]] const wave::SampleFormat& SampleFormat() const override;
  void SetInt16(int64_t i, int64_t ch, Int16Sample s);
};

// Sample i of channel ch is Data[ch][i].
class Int16NonInterleaved final : public Audio {
 public:
  std::vector<std::vector<int16_t>> Data;
  wave::ChunkInfo Size;

  [[nodiscard]] Sample At(int64_t i, int64_t ch) const override;
  [[nodiscard]] wave::ChunkInfo ChunkInfo() const override { return Size; }
  [[nodiscard]] const wave::SampleFormat& SampleFormat() const override;
  void SetInt16(int64_t i, int64_t ch, Int16Sample s);
};

// Sample i of channel ch is Data[i * Channels + ch].
class Float32Interleaved final : public Audio {
 public:
  std::vector<float> Data;
  wave::ChunkInfo Size;

  [[nodiscard]] Sample At(int64_t i, int64_t ch) const override;
  [[nodiscard]] wave::ChunkInfo ChunkInfo() const override { return Size; }
  [[nodiscard]] const wave::SampleFormat& SampleFormat() const override;
  void SetFloat32(int64_t i, int64_t ch, Float32Sample s);
};

// Sample i of channel ch is Data[ch][i].
class Float32NonInterleaved final : public Audio {
 public:
  std::vector<std::vector<float>> Data;
  wave::ChunkInfo Size;

  [[nodiscard]] Sample At(int64_t i, int64_t ch) const override;
  [[nodiscard]] wave::ChunkInfo ChunkInfo() const override { return Size; }
  [[nodiscard]] const wave::SampleFormat& SampleFormat() const override;
  void SetFloat32(int64_t i, int64_t ch, Float32Sample s);
};

// New chunks of zeroed samples: Len × Channels values for the interleaved layouts, Channels
// arrays of Len values for the others; `Size` is `size`. A negative Len or Channels, or a size
// whose value count does not fit in memory, is a programming error and stops the process.
[[nodiscard]] std::shared_ptr<Int16Interleaved> NewInt16Interleaved(wave::ChunkInfo size);
[[nodiscard]] std::shared_ptr<Int16NonInterleaved> NewInt16NonInterleaved(wave::ChunkInfo size);
[[nodiscard]] std::shared_ptr<Float32Interleaved> NewFloat32Interleaved(wave::ChunkInfo size);
[[nodiscard]] std::shared_ptr<Float32NonInterleaved> NewFloat32NonInterleaved(wave::ChunkInfo size);

}  // namespace lumora::wave
