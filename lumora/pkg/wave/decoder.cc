/*
 * Provides the groundwork for decoding raw chunks: reading 16-bit and 32-bit values in either byte
 * order, a process-wide table of decoders keyed by format name, and the check that turns a byte
 * count into a chunk size. Registration and lookup share the table under one mutex, and a format
 * is found only once it has been registered.
 */
#include "lumora/pkg/wave/decoder.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace lumora::wave {
namespace {

struct registry {
  std::mutex mu;
  // `std::less<>` lets `find` compare a string_view directly, without building a string.
  std::map<std::string, DecoderPtr, std::less<>> decoders;
};

// Function-local, so registrars in other files' start-up code can reach it.
registry& registeredDecoders() {
  static registry r;
  return r;
}

}  // namespace

uint16_t Uint16(ByteOrder order, std::span<const uint8_t, 2> b) {
  if (order == ByteOrder::LittleEndian) return static_cast<uint16_t>(b[0] | (b[1] << 8));
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t Uint32(ByteOrder order, std::span<const uint8_t, 4> b) {
  // Each byte is widened before shifting, because a byte of 0x80 or more shifted left by 24 would
  // not fit in an int.
  if (order == ByteOrder::LittleEndian) {
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  }
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

std::string RawFormat::String() const {
  // A 2-byte interleaved integer format gives "Int16Interleaved". This text is also the registry
  // key, so changing it changes what lookups must ask for.
  return fmt::format("{}{}{}", IsFloat ? "Float" : "Int", SampleSize * 8,
                     Interleaved ? "Interleaved" : "NonInterleaved");
}

Error RegisterDecoder(const DecoderBuilder& builder) {
  // The builder runs before the lock is taken, so its code never executes while the registry is
  // held.
  DecoderAndFormat made = builder.NewDecoder();
  std::string key = made.format->String();
  registry& r = registeredDecoders();
  std::lock_guard lock(r.mu);
  // The first registration stays in place; a duplicate is reported and its new decoder dropped.
  if (r.decoders.contains(key)) return Errorf("{} has already been registered", key);
  r.decoders.emplace(std::move(key), std::move(made.decoder));
  return {};
}

Expected<DecoderPtr> LookupDecoder(std::string_view format) {
  registry& r = registeredDecoders();
  std::lock_guard lock(r.mu);
  auto it = r.decoders.find(format);
  if (it == r.decoders.end()) return Unexpected(Errorf("{} has not been registered", format));
  return it->second;
}

Expected<ChunkInfo> calculateChunkInfo(std::span<const uint8_t> chunk, int64_t channels,
                                       int64_t sampleSize) {
  if (channels < 1) return Unexpected(NewError("channels has to be greater than 0"));
  if (channels > maxChannels) {
    return Unexpected(Errorf("channels has to be at most {}", maxChannels));
  }
  if (sampleSize < 1) return Unexpected(NewError("sample size has to be greater than 0"));

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const auto length = static_cast<int64_t>(chunk.size());
  int64_t frameSize = 0;
  // The second condition keeps `length + frameSize` in the message below from overflowing. Both
  // factors are at least 1 here, so the remainder never divides by zero.
  if (__builtin_mul_overflow(channels, sampleSize, &frameSize) || frameSize > kMax - length) {
    return Unexpected(
        Errorf("a frame of {} channels of {} bytes is too large", channels, sampleSize));
  }
  // For 2 channels of 2 bytes, 10 bytes leave a remainder of 2, and the message asks for 10 + 4 -
  // 2 = 12. An empty chunk passes and yields Len 0.
  if (length % frameSize != 0) {
    return Unexpected(Errorf("expected chunk to have a length of {}, but got {}",
                             length + frameSize - length % frameSize, length));
  }
  return ChunkInfo{.Len = length / frameSize, .Channels = channels, .SamplingRate = 0};
}

}  // namespace lumora::wave
