#include "lumora/pkg/wave/sample.h"

#include <cmath>
#include <limits>

namespace lumora::wave {

int64_t Float32Sample::Int() const {
  const float scaled = value * 4294967296.0f;
  if (std::isnan(scaled)) return 0;
  // 2^63 is exactly representable as a float; anything at or beyond it does not fit.
  constexpr float kLimit = 9223372036854775808.0f;
  if (scaled >= kLimit) return std::numeric_limits<int64_t>::max();
  if (scaled < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

int64_t Sample::Int() const {
  return std::visit([](const auto& s) { return s.Int(); }, v_);
}

const SampleFormat& Int16SampleFormat() {
  static const SampleFormatFunc format([](Sample s) -> Sample {
    if (s.As<Int16Sample>() != nullptr) return s;
    // Conversion to a narrower signed type keeps the low bits (modular since C++20).
    return Int16Sample{static_cast<int16_t>(s.Int() >> 16)};
  });
  return format;
}

const SampleFormat& Float32SampleFormat() {
  static const SampleFormatFunc format([](Sample s) -> Sample {
    if (s.As<Float32Sample>() != nullptr) return s;
    return Float32Sample{static_cast<float>(s.Int()) * 2.3283064365386963e-10f};
  });
  return format;
}

}  // namespace lumora::wave
