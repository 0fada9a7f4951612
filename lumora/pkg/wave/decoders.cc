// The four raw-layout decoders.
#include <cstring>
#include <memory>
#include <type_traits>

#include "lumora/base/panic.h"
#include "lumora/pkg/wave/byteswap.h"
#include "lumora/pkg/wave/decoder.h"

namespace lumora::wave {
namespace {

// Reads n samples from raw bytes in `endian` order: host order is one block copy, the other
// order a byte-swapping copy.
template <typename T>
void load(T* dst, const uint8_t* src, size_t n, ByteOrder endian) {
  // An empty span or vector may have a null data pointer, which `memcpy` must not be given even
  // for zero bytes.
  if (n == 0) return;
  if (endian == hostEndian) {
    std::memcpy(dst, src, n * sizeof(T));
  } else if constexpr (sizeof(T) == 2) {
    swapCopy16(dst, src, n);
  } else {
    // Takes each size other than 2, so T has to be a 2-byte or 4-byte type.
    swapCopy32(dst, src, n);
  }
}

// `Layout` has to match the flag: interleaved storage is one flat `Data` of T, non-interleaved
// storage is one vector of T per channel.
template <typename Layout, typename T, bool kInterleaved>
class rawDecoder final : public Decoder {
 public:
  explicit rawDecoder(std::shared_ptr<const RawFormat> format) : format_(std::move(format)) {
    // `Decode` computes the length from the format's sample size but copies `sizeof(T)` bytes per
    // sample; if the two differed, the copy could run past the chunk.
    if (format_->SampleSize != static_cast<int64_t>(sizeof(T))) {
      Panic("wave: raw decoder bound to a format of another sample size");
    }
  }

  Expected<AudioPtr> Decode(ByteOrder endian, std::span<const uint8_t> chunk,
                            int64_t channels) const override {
    // Comes before any allocation, and guarantees that len × nch samples cover the chunk exactly.
    Expected<ChunkInfo> info = calculateChunkInfo(chunk, channels, format_->SampleSize);
    if (!info) return Unexpected(info.error());
    auto out = std::make_shared<Layout>();
    out->Size = *info;
    const auto len = static_cast<size_t>(info->Len);
    const auto nch = static_cast<size_t>(info->Channels);
    if constexpr (kInterleaved) {
      out->Data.resize(len * nch);
      load(out->Data.data(), chunk.data(), len * nch, endian);
    } else {
      out->Data.resize(nch);
      // Bytes per channel: 8 bytes of 16-bit samples in 2 channels give len 2 and block 4, so
      // channel 1 starts at byte 4.
      const size_t block = len * sizeof(T);
      for (size_t ch = 0; ch < nch; ++ch) {
        out->Data[ch].resize(len);
        load(out->Data[ch].data(), chunk.data() + ch * block, len, endian);
      }
    }
    return AudioPtr(std::move(out));
  }

 private:
  std::shared_ptr<const RawFormat> format_;
};

template <typename Layout, typename T, bool kInterleaved>
const DecoderBuilder& builder() {
  // One static per instantiation, made on first call, which lets start-up code in other files use
  // it before `main`.
  static const DecoderBuilderFunc b([] {
    auto format = std::make_shared<const RawFormat>(static_cast<int64_t>(sizeof(T)),
                                                    std::is_floating_point_v<T>, kInterleaved);
    // The decoder and the caller share one format object.
    return DecoderAndFormat{std::make_shared<rawDecoder<Layout, T, kInterleaved>>(format), format};
  });
  return b;
}

}  // namespace

const DecoderBuilder& Int16InterleavedDecoderBuilder() {
  return builder<Int16Interleaved, int16_t, true>();
}
const DecoderBuilder& Int16NonInterleavedDecoderBuilder() {
  return builder<Int16NonInterleaved, int16_t, false>();
}
const DecoderBuilder& Float32InterleavedDecoderBuilder() {
  return builder<Float32Interleaved, float, true>();
}
const DecoderBuilder& Float32NonInterleavedDecoderBuilder() {
  return builder<Float32NonInterleaved, float, false>();
}

}  // namespace lumora::wave
