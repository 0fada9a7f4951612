/*
 * Compares the ChunkInfo of each chunk read with the properties kept from earlier chunks and
 * reports differences through a callback. Each application of the transform makes its own property
 * record, which the resulting reader updates in place. Latency is worked out last, from the rate
 * just stored.
 */
#include "lumora/pkg/io/audio/detect.h"

#include <limits>
#include <memory>
#include <utility>

#include "lumora/pkg/wave/audio.h"

namespace lumora::audio {
namespace {

// len × 1e9 / rate, multiplied before dividing as integers; saturated where that overflows.
std::chrono::nanoseconds latencyOf(int64_t len, int64_t rate) {
  if (rate == 0) return std::chrono::nanoseconds(0);
  constexpr int64_t kNsPerSecond = 1'000'000'000;
  int64_t product = 0;
  // For 960 samples at 48000 the product is 960,000,000,000 and the result 20,000,000 ns; the
  // split below is needed only once len passes about 9.2e9.
  if (!__builtin_mul_overflow(len, kNsPerSecond, &product)) {
    return std::chrono::nanoseconds(product / rate);
  }
  // len = q × rate + r, so len × 1e9 / rate = q × 1e9 + r × 1e9 / rate exactly.
  const int64_t q = len / rate, r = len % rate;
  int64_t whole = 0, part = 0, sum = 0;
  if (__builtin_mul_overflow(q, kNsPerSecond, &whole) ||
      __builtin_mul_overflow(r, kNsPerSecond, &part) ||
      __builtin_add_overflow(whole, part / rate, &sum)) {
    // The quotient is positive exactly when len and rate have the same sign, which picks the
    // limit.
    return std::chrono::nanoseconds((len < 0) == (rate < 0) ? std::numeric_limits<int64_t>::max()
                                                            : std::numeric_limits<int64_t>::min());
  }
  return std::chrono::nanoseconds(sum);
}

}  // namespace

TransformFunc DetectChanges(std::chrono::nanoseconds /*interval*/,
                            std::function<void(const prop::Media&)> onChange) {
  return [onChange = std::move(onChange)](ReaderPtr source) -> ReaderPtr {
    // Held by pointer because the lambda below is not mutable: its captures are const, the
    // pointed-to record is not.
    auto currentProp = std::make_shared<prop::Media>();
    return NewReaderFunc([source = std::move(source), onChange, currentProp]() -> ReadResult {
      ReadResult r = source->Read();
      if (r.err) return {nullptr, NoRelease, std::move(r.err)};
      if (!r.release) r.release = NoRelease;
      if (r.value == nullptr) return r;
      const wave::ChunkInfo info = r.value->ChunkInfo();
      prop::Audio& cur = currentProp->Audio;
      bool changed = false;
      if (info.Channels != cur.ChannelCount) {
        cur.ChannelCount = info.Channels;
        changed = true;
      }
      if (info.SamplingRate != cur.SampleRate) {
        cur.SampleRate = info.SamplingRate;
        changed = true;
      }
      // Must follow the rate update, so that a new rate and its latency go out in one report.
      if (const auto latency = latencyOf(info.Len, cur.SampleRate); latency != cur.Latency) {
        cur.Latency = latency;
        changed = true;
      }
      if (changed && onChange) onChange(*currentProp);
      return r;
    });
  };
}

}  // namespace lumora::audio
