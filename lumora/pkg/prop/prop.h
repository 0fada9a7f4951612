// Constraints on media properties, and the operations over properties and constraints.
//
// A `MediaConstraints` says what a caller asks for: each leaf of `Media` may carry one constraint
// object. Constraint objects are immutable and shared (`std::shared_ptr<const ...>`); an empty
// handle means "no constraint". Callers may implement any of the six kinds; the library provides
// `Int` and `FrameFormat`.
//
//   MediaConstraints c;
//   c.VideoConstraints.Width = std::make_shared<Int>(640);
//   auto [distance, ok] = FitnessDistance(c, candidate);   // lower is better; !ok: never choose
//
// Nothing here returns errors. A constraint object that is of none of the six kinds is a
// programming error and stops the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumora/pkg/frame/format.h"
#include "lumora/pkg/prop/media.h"

namespace lumora::prop {

using Duration = std::chrono::nanoseconds;

// The result of comparing an actual value with what is desired: a distance (0 is a perfect
// match) and whether the value is acceptable at all. Not acceptable always comes with 0.
struct Fitness {
  double distance = 0;
  bool ok = true;
};

// The common base of the constraint kinds. `String` is the text form used in debug dumps; kinds
// that do not override it print as "set".
class Constraint {
 public:
  virtual ~Constraint() = default;
  virtual std::string String() const;
};

// The six kinds. `Compare` scores an actual value; `Value` is the value the constraint stands
// for, empty when it names none.
class IntConstraint : public virtual Constraint {
 public:
  virtual Fitness Compare(int64_t actual) const = 0;
  virtual std::optional<int64_t> Value() const = 0;
};
class FloatConstraint : public virtual Constraint {
 public:
  virtual Fitness Compare(float actual) const = 0;
  virtual std::optional<float> Value() const = 0;
};
class DurationConstraint : public virtual Constraint {
 public:
  virtual Fitness Compare(Duration actual) const = 0;
  virtual std::optional<Duration> Value() const = 0;
};
class FrameFormatConstraint : public virtual Constraint {
 public:
  virtual Fitness Compare(const frame::Format& actual) const = 0;
  virtual std::optional<frame::Format> Value() const = 0;
};
class StringConstraint : public virtual Constraint {
 public:
  virtual Fitness Compare(const std::string& actual) const = 0;
  virtual std::optional<std::string> Value() const = 0;
};
class BoolConstraint : public virtual Constraint {
 public:
  virtual Fitness Compare(bool actual) const = 0;
  virtual bool Value() const = 0;
};

using ConstraintPtr = std::shared_ptr<const Constraint>;
using IntConstraintPtr = std::shared_ptr<const IntConstraint>;
using FloatConstraintPtr = std::shared_ptr<const FloatConstraint>;
using DurationConstraintPtr = std::shared_ptr<const DurationConstraint>;
using FrameFormatConstraintPtr = std::shared_ptr<const FrameFormatConstraint>;
using StringConstraintPtr = std::shared_ptr<const StringConstraint>;
using BoolConstraintPtr = std::shared_ptr<const BoolConstraint>;

// An ideal integer: the distance is the relative difference |a - i| / max(|a|, |i|) (0 when
// equal, 1 when one side is 0, up to 2 for opposite signs); never rejects. Prints "640 (ideal)".
class Int final : public IntConstraint {
 public:
  explicit Int(int64_t value) : value_(value) {}
  Fitness Compare(int64_t actual) const override;
  std::optional<int64_t> Value() const override { return value_; }
  std::string String() const override;

 private:
  int64_t value_;
};

// An ideal frame format: 0 for the same name (case matters), 1 for any other; never rejects.
// Prints "YUY2 (ideal)".
class FrameFormat final : public FrameFormatConstraint {
 public:
  explicit FrameFormat(frame::Format value) : value_(std::move(value)) {}
  Fitness Compare(const frame::Format& actual) const override;
  std::optional<frame::Format> Value() const override { return value_; }
  std::string String() const override;

 private:
  frame::Format value_;
};

struct VideoConstraints {
  IntConstraintPtr Width;
  IntConstraintPtr Height;
  FloatConstraintPtr FrameRate;
  FrameFormatConstraintPtr FrameFormat;
};

struct AudioConstraints {
  IntConstraintPtr ChannelCount;
  DurationConstraintPtr Latency;
  IntConstraintPtr SampleRate;
  IntConstraintPtr SampleSize;
  BoolConstraintPtr IsBigEndian;
  BoolConstraintPtr IsFloat;
  BoolConstraintPtr IsInterleaved;
};

// Mirrors `Media` field for field. Copies share the constraint objects.
struct MediaConstraints {
  StringConstraintPtr DeviceID;
  prop::VideoConstraints VideoConstraints;
  prop::AudioConstraints AudioConstraints;
};

// How far `o` lies from the constraints: the sum of the distances of every set constraint among
// DeviceID, Width, Height, FrameFormat, SampleRate, Latency, ChannelCount and the three bools.
// FrameRate and SampleSize never count. One rejecting constraint gives {0, false}.
[[nodiscard]] Fitness FitnessDistance(const MediaConstraints& c, const Media& o);

// Writes into `m` the value of every set constraint of `o` that names one (`Value`); fields
// whose constraint is unset or names no value stay as they are. A bool constraint always writes.
void MergeConstraints(Media& m, const MediaConstraints& o);

// Overlays `m` with the non-empty (non-zero) values of `o`; the three bools of the audio part
// are always taken from `o`.
void Merge(Media& m, const Media& o);

// Multi-line text forms for logs: one row per field and per sub-record, depth first, nested rows
// indented by two spaces, unset constraints as "any", rows joined by "\n" with no trailing one.
[[nodiscard]] std::string String(const Media& m);
[[nodiscard]] std::string String(const MediaConstraints& c);

// Go-style duration text: "0s", "1.5µs", "20ms", "1.5s", "1m30s", "2h0m0s", "-3s".
[[nodiscard]] std::string FormatDuration(Duration d);

}  // namespace lumora::prop
