// Samples: one value of one channel, in one of two kinds, on a common integer scale.
//
// `Int16Sample` and `Float32Sample` are the two kinds. `Int()` puts either on one signed 64-bit
// scale: a 16-bit sample is shifted left by 16 bits, a float is multiplied by 2^32, so full-scale
// 16-bit audio (32767) sits at about half of a float 1.0. `Sample` holds one sample of either
// kind by value; nothing is allocated per sample.
//
// A `SampleFormat` converts samples into its own kind. The two formats of the package are reached
// through `Int16SampleFormat()` and `Float32SampleFormat()`; each returns the same object for the
// life of the process (compare by address), and both are safe to use from start-up code.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>

namespace lumora::wave {

struct Int16Sample {
  int16_t value = 0;

  // value × 65536.
  [[nodiscard]] constexpr int64_t Int() const { return int64_t{value} * 65536; }
  friend bool operator==(const Int16Sample&, const Int16Sample&) = default;
};

struct Float32Sample {
  float value = 0;

  // value × 2^32 in single precision, truncated toward zero. Products beyond the 64-bit range
  // saturate at its ends, and NaN gives 0.
  [[nodiscard]] int64_t Int() const;
  friend bool operator==(const Float32Sample&, const Float32Sample&) = default;
};

// One sample of either kind.
class Sample {
 public:
  constexpr Sample() = default;
  constexpr Sample(Int16Sample s) : v_(s) {}
  constexpr Sample(Float32Sample s) : v_(s) {}

  // The sample on the common scale.
  [[nodiscard]] int64_t Int() const;

  // The sample as kind T, or null when it is of the other kind.
  template <typename T>
  [[nodiscard]] const T* As() const {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const Sample&, const Sample&) = default;

 private:
  std::variant<Int16Sample, Float32Sample> v_;
};

class SampleFormat {
 public:
  virtual ~SampleFormat() = default;
  // `s` in this format's kind.
  [[nodiscard]] virtual Sample Convert(Sample s) const = 0;
};

// A plain function as a SampleFormat.
class SampleFormatFunc final : public SampleFormat {
 public:
  explicit SampleFormatFunc(std::function<Sample(Sample)> f) : f_(std::move(f)) {}
  [[nodiscard]] Sample Convert(Sample s) const override { return f_(s); }

 private:
  std::function<Sample(Sample)> f_;
};

// Int16Sample unchanged; anything else becomes the low 16 bits of Int() >> 16 (arithmetic), so
// a float 0.25 becomes 16384 and a float 0.5 wraps to -32768.
[[nodiscard]] const SampleFormat& Int16SampleFormat();

// Float32Sample unchanged; anything else becomes float(Int()) × 2^-32, so 16384 becomes 0.25.
[[nodiscard]] const SampleFormat& Float32SampleFormat();

}  // namespace lumora::wave
