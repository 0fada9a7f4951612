// The four raw-layout decoders.
#include <cstring>
#include <memory>
#include <type_traits>

#include "lumora/base/panic.h"
#include "lumora/pkg/wave/decoder.h"

namespace lumora::wave {
namespace {

// Reads n samples from raw bytes in `endian` order. Host order is one block copy; the other
// order is the same copy followed by a byte swap of every sample, which vectorises.
template <typename T>
void load(T* dst, const uint8_t* src, size_t n, ByteOrder endian) {
  if (n == 0) return;
  std::memcpy(dst, src, n * sizeof(T));
  if (endian == hostEndian) return;
  if constexpr (sizeof(T) == 2) {
    auto* p = reinterpret_cast<uint16_t*>(dst);
    for (size_t k = 0; k < n; ++k) p[k] = __builtin_bswap16(p[k]);
  } else {
    static_assert(sizeof(T) == 4 && std::is_same_v<T, float>);
    for (size_t k = 0; k < n; ++k) {
      uint32_t bits;
      std::memcpy(&bits, &dst[k], 4);
      bits = __builtin_bswap32(bits);
      std::memcpy(&dst[k], &bits, 4);
    }
  }
}

template <typename Layout, typename T, bool kInterleaved>
class rawDecoder final : public Decoder {
 public:
  explicit rawDecoder(std::shared_ptr<const RawFormat> format) : format_(std::move(format)) {
    if (format_->SampleSize != static_cast<int64_t>(sizeof(T))) {
      Panic("wave: raw decoder bound to a format of another sample size");
    }
  }

  Expected<AudioPtr> Decode(ByteOrder endian, std::span<const uint8_t> chunk,
                            int64_t channels) const override {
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
  static const DecoderBuilderFunc b([] {
    auto format = std::make_shared<const RawFormat>(static_cast<int64_t>(sizeof(T)),
                                                    std::is_floating_point_v<T>, kInterleaved);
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
