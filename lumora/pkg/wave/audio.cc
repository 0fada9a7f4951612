/*
 * Gives bounds-checked access to audio chunks in two layouts, one interleaved array or one array
 * per channel, for 16-bit integer and float samples. Reads and writes find their element through
 * `interleavedIndex` or `planarAt`, which test the position against both `Size` and the real
 * extent of `Data`, and panic when it lies outside either. The factory functions check the
 * requested size with `valueCount` before they allocate, then set `Size` to match the storage.
 */
#include "lumora/pkg/wave/audio.h"

#include <fmt/format.h>

#include <cstddef>
#include <limits>

#include "lumora/base/panic.h"

namespace lumora::wave {
namespace {

[[noreturn]] void outside(int64_t i, int64_t ch, const ChunkInfo& size) {
  Panic(fmt::format("wave: sample {} of channel {} is outside the chunk (Len {}, Channels {})", i,
                    ch, size.Len, size.Channels));
}

// The position of (i, ch) in an interleaved array of n values, or a panic.
size_t interleavedIndex(int64_t i, int64_t ch, const ChunkInfo& size, size_t n) {
  int64_t index = 0;
  // The range tests come first, so the product and sum are of non-negative numbers and the cast to
  // unsigned keeps their value. Sample 3 of channel 1 with 2 channels is 3 * 2 + 1 = 7.
  if (i < 0 || i >= size.Len || ch < 0 || ch >= size.Channels ||
      __builtin_mul_overflow(i, size.Channels, &index) ||
      __builtin_add_overflow(index, ch, &index) || static_cast<uint64_t>(index) >= n) {
    outside(i, ch, size);
  }
  return static_cast<size_t>(index);
}

// Element i of array ch, or a panic. `Planes` is a (const) vector of vectors.
template <typename Planes>
decltype(auto) planarAt(Planes& data, int64_t i, int64_t ch, const ChunkInfo& size) {
  // The order matters: `ch` is checked against the outer vector before that channel's own length
  // is read.
  if (i < 0 || i >= size.Len || ch < 0 || ch >= size.Channels ||
      static_cast<uint64_t>(ch) >= data.size() ||
      static_cast<uint64_t>(i) >= data[static_cast<size_t>(ch)].size()) {
    outside(i, ch, size);
  }
  // `decltype(auto)` returns a reference into the chunk, which the setters assign through; for
  // const data it is a const reference.
  return data[static_cast<size_t>(ch)][static_cast<size_t>(i)];
}

// Len × Channels, or a panic when the size is not one a chunk can have.
size_t valueCount(const ChunkInfo& size) {
  int64_t n = 0;
  // Negative sizes are refused before any cast to `size_t`, where they would turn huge. The byte
  // limit uses the size of a float for both sample types.
  if (size.Len < 0 || size.Channels < 0 || __builtin_mul_overflow(size.Len, size.Channels, &n) ||
      static_cast<uint64_t>(n) > std::numeric_limits<size_t>::max() / sizeof(float)) {
    Panic(fmt::format("wave: cannot make a chunk of Len {} and Channels {}", size.Len,
                      size.Channels));
  }
  return static_cast<size_t>(n);
}

template <typename Layout>
std::shared_ptr<Layout> newInterleaved(const ChunkInfo& size) {
  auto chunk = std::make_shared<Layout>();
  // `resize` fills the new elements with zeros, so a fresh chunk is silent.
  chunk->Data.resize(valueCount(size));
  chunk->Size = size;
  return chunk;
}

template <typename Layout>
std::shared_ptr<Layout> newNonInterleaved(const ChunkInfo& size) {
  // Called for its checks alone; the product is not needed, since each channel is sized
  // separately.
  valueCount(size);
  auto chunk = std::make_shared<Layout>();
  chunk->Data.resize(static_cast<size_t>(size.Channels));
  for (auto& channel : chunk->Data) channel.resize(static_cast<size_t>(size.Len));
  chunk->Size = size;
  return chunk;
}

}  // namespace

// Computes the position from the chunk's `Size`, so `Data` and `Size` have to be changed together.
Sample Int16Interleaved::At(int64_t i, int64_t ch) const {
  return Int16Sample{Data[interleavedIndex(i, ch, Size, Data.size())]};
}
const SampleFormat& Int16Interleaved::SampleFormat() const { return Int16SampleFormat(); }
void Int16Interleaved::SetInt16(int64_t i, int64_t ch, Int16Sample s) {
  Data[interleavedIndex(i, ch, Size, Data.size())] = s.value;
}

Sample Int16NonInterleaved::At(int64_t i, int64_t ch) const {
  return Int16Sample{planarAt(Data, i, ch, Size)};
}
const SampleFormat& Int16NonInterleaved::SampleFormat() const { return Int16SampleFormat(); }
void Int16NonInterleaved::SetInt16(int64_t i, int64_t ch, Int16Sample s) {
  // Assigns through the reference from `planarAt`, so the bounds check happens before anything is
  // written.
  planarAt(Data, i, ch, Size) = s.value;
}

Sample Float32Interleaved::At(int64_t i, int64_t ch) const {
  return Float32Sample{Data[interleavedIndex(i, ch, Size, Data.size())]};
}
const SampleFormat& Float32Interleaved::SampleFormat() const { return Float32SampleFormat(); }
void Float32Interleaved::SetFloat32(int64_t i, int64_t ch, Float32Sample s) {
  Data[interleavedIndex(i, ch, Size, Data.size())] = s.value;
}

Sample Float32NonInterleaved::At(int64_t i, int64_t ch) const {
  return Float32Sample{planarAt(Data, i, ch, Size)};
}
const SampleFormat& Float32NonInterleaved::SampleFormat() const { return Float32SampleFormat(); }
void Float32NonInterleaved::SetFloat32(int64_t i, int64_t ch, Float32Sample s) {
  planarAt(Data, i, ch, Size) = s.value;
}

// The template argument fixes layout and sample type; a zero length or channel count is accepted
// and gives a chunk without samples.
std::shared_ptr<Int16Interleaved> NewInt16Interleaved(ChunkInfo size) {
  return newInterleaved<Int16Interleaved>(size);
}
std::shared_ptr<Int16NonInterleaved> NewInt16NonInterleaved(ChunkInfo size) {
  return newNonInterleaved<Int16NonInterleaved>(size);
}
std::shared_ptr<Float32Interleaved> NewFloat32Interleaved(ChunkInfo size) {
  return newInterleaved<Float32Interleaved>(size);
}
std::shared_ptr<Float32NonInterleaved> NewFloat32NonInterleaved(ChunkInfo size) {
  return newNonInterleaved<Float32NonInterleaved>(size);
}

}  // namespace lumora::wave
