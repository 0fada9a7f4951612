/*
 * Scores a candidate `Media` against constraints, copies constraint values into a `Media`,
 * overlays one record on another and renders both as text. `FitnessDistance` queues pairs of
 * constraint and actual value in a `comparisons`, whose `fitnessDistance` finds each constraint's
 * kind at run time and sums the scores. `MergeConstraints` runs the other way: `setFromConstraint`
 * finds the kind and `store` writes its value through a typed field pointer. In both directions
 * the kind and the held type must match exactly, or the process stops. The text forms are built
 * row by row in `Rows`, and durations right to left in `Backwards`.
 */
#include "lumora/pkg/prop/prop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "lumora/base/panic.h"
#include "lumora/pkg/prop/comparisons.h"

namespace lumora::prop {
namespace {

// Reads the actual value as exactly type V. `std::get_if` does not convert, so an integer
// constraint paired with a float stops here instead of comparing a rounded number.
template <typename V, typename K>
Fitness compareAs(const K& kind, const Actual& actual) {
  const V* v = std::get_if<V>(&actual);
  if (v == nullptr) Panic("wrong type of actual value");
  // A format travels in a `FormatValue` wrapper, which keeps it apart from a device ID string; the
  // constraint itself wants the bare name.
  if constexpr (std::is_same_v<V, FormatValue>) {
    return kind.Compare(v->name);
  } else {
    return kind.Compare(*v);
  }
}

// Tries the kinds in turn, and the first match wins, so an object implementing two kinds is scored
// as the earlier one. The cast has to be dynamic because the kinds derive virtually from
// `Constraint`, which rules out a static downcast.
Fitness compare(const Constraint& desired, const Actual& actual) {
  if (auto* k = dynamic_cast<const IntConstraint*>(&desired)) return compareAs<int64_t>(*k, actual);
  if (auto* k = dynamic_cast<const FloatConstraint*>(&desired)) return compareAs<float>(*k, actual);
  if (auto* k = dynamic_cast<const DurationConstraint*>(&desired)) {
    return compareAs<Duration>(*k, actual);
  }
  if (auto* k = dynamic_cast<const FrameFormatConstraint*>(&desired)) {
    return compareAs<FormatValue>(*k, actual);
  }
  if (auto* k = dynamic_cast<const StringConstraint*>(&desired)) {
    return compareAs<std::string>(*k, actual);
  }
  if (auto* k = dynamic_cast<const BoolConstraint*>(&desired)) return compareAs<bool>(*k, actual);
  Panic("unsupported constraint type");
}

// Writes through the pointer that `target` holds, provided it is exactly a `Ptr`. An integer value
// aimed at a `bool*` therefore stops rather than being narrowed to true or false.
template <typename Ptr, typename V>
void store(const Field& target, V&& value) {
  const Ptr* p = std::get_if<Ptr>(&target);
  if (p == nullptr) Panic("unsupported property type");
  if constexpr (std::is_same_v<Ptr, FormatField>) {
    *p->field = std::forward<V>(value);
  } else {
    **p = std::forward<V>(value);
  }
}

// The rows of a text form, with the indentation of the record being walked.
class Rows {
 public:
  // Pads an empty string to two spaces per level, so at depth 1 the pair Width and 640 becomes "
  // Width: 640".
  void Leaf(std::string_view name, std::string_view value) {
    rows_.push_back(fmt::format("{:{}}{}: {}", "", depth_ * 2, name, value));
  }
  void Leaf(std::string_view name, const ConstraintPtr& c) {
    Leaf(name, c ? c->String() : std::string("any"));
  }
  // The heading is written before the depth grows, so it stays level with its siblings and just
  // the rows after it move in.
  void Begin(std::string_view name) {
    rows_.push_back(fmt::format("{:{}}{}:", "", depth_ * 2, name));
    ++depth_;
  }
  // Each `Begin` needs one `End`; an extra one would make the depth negative, which is not a valid
  // padding width.
  void End() { --depth_; }
  std::string Join() const { return fmt::format("{}", fmt::join(rows_, "\n")); }

 private:
  std::vector<std::string> rows_;
  int depth_ = 0;
};

// The fields are listed by hand, so a new field of `Media` shows up in dumps only once a row is
// added here.
std::string prettifyStruct(const Media& m) {
  Rows r;
  r.Leaf("DeviceID", m.DeviceID);
  r.Begin("Video");
  r.Leaf("Width", fmt::format("{}", m.Video.Width));
  r.Leaf("Height", fmt::format("{}", m.Video.Height));
  r.Leaf("FrameRate", fmt::format("{}", m.Video.FrameRate));
  r.Leaf("FrameFormat", m.Video.FrameFormat);
  r.End();
  r.Begin("Audio");
  r.Leaf("ChannelCount", fmt::format("{}", m.Audio.ChannelCount));
  r.Leaf("Latency", FormatDuration(m.Audio.Latency));
  r.Leaf("SampleRate", fmt::format("{}", m.Audio.SampleRate));
  r.Leaf("SampleSize", fmt::format("{}", m.Audio.SampleSize));
  r.Leaf("IsBigEndian", fmt::format("{}", m.Audio.IsBigEndian));
  r.Leaf("IsFloat", fmt::format("{}", m.Audio.IsFloat));
  r.Leaf("IsInterleaved", fmt::format("{}", m.Audio.IsInterleaved));
  r.End();
  return r.Join();
}

std::string prettifyStruct(const MediaConstraints& c) {
  Rows r;
  r.Leaf("DeviceID", c.DeviceID);
  r.Begin("VideoConstraints");
  r.Leaf("Width", c.VideoConstraints.Width);
  r.Leaf("Height", c.VideoConstraints.Height);
  r.Leaf("FrameRate", c.VideoConstraints.FrameRate);
  r.Leaf("FrameFormat", c.VideoConstraints.FrameFormat);
  r.End();
  r.Begin("AudioConstraints");
  r.Leaf("ChannelCount", c.AudioConstraints.ChannelCount);
  r.Leaf("Latency", c.AudioConstraints.Latency);
  r.Leaf("SampleRate", c.AudioConstraints.SampleRate);
  r.Leaf("SampleSize", c.AudioConstraints.SampleSize);
  r.Leaf("IsBigEndian", c.AudioConstraints.IsBigEndian);
  r.Leaf("IsFloat", c.AudioConstraints.IsFloat);
  r.Leaf("IsInterleaved", c.AudioConstraints.IsInterleaved);
  r.End();
  return r.Join();
}

// Go's duration layout, written backwards from the end of a buffer.
class Backwards {
 public:
  // Prepends: the write position moves left and the text is copied there, so callers emit the last
  // part first. There is no bounds check; the longest duration, "-2562047h47m16.854775808s", takes
  // 25 of the 40 bytes.
  void Put(std::string_view s) {
    w_ -= s.size();
    std::copy(s.begin(), s.end(), buf_ + w_);
  }
  void PutInt(uint64_t v) {
    // The body runs at least once so that zero yields "0", as the minutes and seconds of "1h0m0s"
    // need.
    do {
      buf_[--w_] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  }
  // The `prec` low decimal digits of v as a fraction, trailing zeros and a bare point dropped;
  // returns v without them.
  uint64_t PutFraction(uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      // Once a non-zero digit has been seen from the right, later zeros are kept. With v =
      // 3004000000 and prec = 9 this writes ".004" and returns 3.
      print = print || digit != 0;
      if (print) buf_[--w_] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf_[--w_] = '.';
    return v;
  }
  std::string Text() const { return std::string(buf_ + w_, sizeof(buf_) - w_); }

 private:
  char buf_[40];
  size_t w_ = sizeof(buf_);
};

}  // namespace

std::string Constraint::String() const { return "set"; }

Fitness Int::Compare(int64_t actual) const {
  // Equal values leave early; two zeros would otherwise divide 0 by 0 and give NaN.
  if (actual == value_) return {0, true};
  // The subtraction is done in double because the difference of two int64_t values can overflow.
  // Desired 480 against actual 720 gives 240 / 720, a third.
  const double a = static_cast<double>(actual);
  const double i = static_cast<double>(value_);
  return {std::abs(a - i) / std::max(std::abs(a), std::abs(i)), true};
}

std::string Int::String() const { return fmt::format("{} (ideal)", value_); }

Fitness FrameFormat::Compare(const frame::Format& actual) const {
  return {actual == value_ ? 0.0 : 1.0, true};
}

std::string FrameFormat::String() const { return fmt::format("{} (ideal)", value_); }

Fitness comparisons::fitnessDistance() const {
  double sum = 0;
  for (const auto& [desired, actual] : pairs_) {
    // `FitnessDistance` adds set handles only, but a pair added directly to the list can hold an
    // empty one.
    if (!desired) Panic("unsupported constraint type");
    Fitness f = compare(*desired, actual);
    sum += f.distance;
    // A rejection discards the sum so far, and the remaining pairs are not compared.
    if (!f.ok) return {0, false};
  }
  return {sum, true};
}

// Checks the kinds in the same order as `compare`. An empty `Value` skips `store`, so the field
// keeps its content and its type is not checked in that case.
void setFromConstraint(const Field& target, const Constraint& c) {
  if (auto* k = dynamic_cast<const IntConstraint*>(&c)) {
    if (auto v = k->Value()) store<int64_t*>(target, *v);
  } else if (auto* k = dynamic_cast<const FloatConstraint*>(&c)) {
    if (auto v = k->Value()) store<float*>(target, *v);
  } else if (auto* k = dynamic_cast<const DurationConstraint*>(&c)) {
    if (auto v = k->Value()) store<Duration*>(target, *v);
  } else if (auto* k = dynamic_cast<const FrameFormatConstraint*>(&c)) {
    if (auto v = k->Value()) store<FormatField>(target, std::move(*v));
  } else if (auto* k = dynamic_cast<const StringConstraint*>(&c)) {
    if (auto v = k->Value()) store<std::string*>(target, std::move(*v));
  } else if (auto* k = dynamic_cast<const BoolConstraint*>(&c)) {
    // A bool constraint has no way to name no value, so there is nothing to test before writing.
    store<bool*>(target, k->Value());
  } else {
    Panic("unsupported property type");
  }
}

// The order of the `add` calls is the order of comparison, and so decides which constraints are
// still asked before a rejection ends the walk.
Fitness FitnessDistance(const MediaConstraints& c, const Media& o) {
  comparisons cmps;
  const VideoConstraints& v = c.VideoConstraints;
  const AudioConstraints& a = c.AudioConstraints;
  // The alternative is named explicitly so that the stored type is the one `compareAs` will look
  // for.
  if (c.DeviceID) cmps.add(c.DeviceID, Actual(std::in_place_type<std::string>, o.DeviceID));
  if (v.Width) cmps.add(v.Width, Actual(std::in_place_type<int64_t>, o.Video.Width));
  if (v.Height) cmps.add(v.Height, Actual(std::in_place_type<int64_t>, o.Video.Height));
  if (v.FrameFormat) cmps.add(v.FrameFormat, Actual(FormatValue{o.Video.FrameFormat}));
  if (a.SampleRate) cmps.add(a.SampleRate, Actual(std::in_place_type<int64_t>, o.Audio.SampleRate));
  if (a.Latency) cmps.add(a.Latency, Actual(std::in_place_type<Duration>, o.Audio.Latency));
  if (a.ChannelCount) {
    cmps.add(a.ChannelCount, Actual(std::in_place_type<int64_t>, o.Audio.ChannelCount));
  }
  if (a.IsBigEndian) cmps.add(a.IsBigEndian, Actual(std::in_place_type<bool>, o.Audio.IsBigEndian));
  if (a.IsFloat) cmps.add(a.IsFloat, Actual(std::in_place_type<bool>, o.Audio.IsFloat));
  if (a.IsInterleaved) {
    cmps.add(a.IsInterleaved, Actual(std::in_place_type<bool>, o.Audio.IsInterleaved));
  }
  return cmps.fitnessDistance();
}

void MergeConstraints(Media& m, const MediaConstraints& o) {
  auto set = [](const Field& target, const auto& c) {
    if (c) setFromConstraint(target, *c);
  };
  set(&m.DeviceID, o.DeviceID);
  set(&m.Video.Width, o.VideoConstraints.Width);
  set(&m.Video.Height, o.VideoConstraints.Height);
  set(&m.Video.FrameRate, o.VideoConstraints.FrameRate);
  set(FormatField{&m.Video.FrameFormat}, o.VideoConstraints.FrameFormat);
  set(&m.Audio.ChannelCount, o.AudioConstraints.ChannelCount);
  set(&m.Audio.Latency, o.AudioConstraints.Latency);
  set(&m.Audio.SampleRate, o.AudioConstraints.SampleRate);
  set(&m.Audio.SampleSize, o.AudioConstraints.SampleSize);
  set(&m.Audio.IsBigEndian, o.AudioConstraints.IsBigEndian);
  set(&m.Audio.IsFloat, o.AudioConstraints.IsFloat);
  set(&m.Audio.IsInterleaved, o.AudioConstraints.IsInterleaved);
}

void Merge(Media& m, const Media& o) {
  auto over = [](auto& target, const auto& source) {
    // A default value counts as "not given", so a merge can replace a height of 480 by 720 but
    // cannot reset it to 0 or clear the device ID.
    if (source != std::remove_cvref_t<decltype(source)>{}) target = source;
  };
  over(m.DeviceID, o.DeviceID);
  over(m.Video.Width, o.Video.Width);
  over(m.Video.Height, o.Video.Height);
  over(m.Video.FrameRate, o.Video.FrameRate);
  over(m.Video.FrameFormat, o.Video.FrameFormat);
  over(m.Audio.ChannelCount, o.Audio.ChannelCount);
  over(m.Audio.Latency, o.Audio.Latency);
  over(m.Audio.SampleRate, o.Audio.SampleRate);
  over(m.Audio.SampleSize, o.Audio.SampleSize);
  // For a bool, false cannot be told from "not given", so all three are copied; merging a default
  // `Media` clears them.
  m.Audio.IsBigEndian = o.Audio.IsBigEndian;
  m.Audio.IsFloat = o.Audio.IsFloat;
  m.Audio.IsInterleaved = o.Audio.IsInterleaved;
}

std::string String(const Media& m) { return prettifyStruct(m); }
std::string String(const MediaConstraints& c) { return prettifyStruct(c); }

std::string FormatDuration(Duration d) {
  const int64_t ns = d.count();
  // Negated in unsigned arithmetic, so that the most negative count has a magnitude too.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Without this, zero would fall into the nanosecond case and print as "0ns".
  if (u == 0) return "0s";
  Backwards out;
  out.Put("s");
  // Below one second the unit is chosen so that the whole part is at least 1. For 1500 ns, prec is
  // 3: the fraction writes ".5", 1 remains, and the text is "1.5µs".
  if (u < 1'000'000'000) {
    int prec = 6;
    if (u < 1'000) {
      prec = 0;
      out.Put("n");
    } else if (u < 1'000'000) {
      prec = 3;
      out.Put("\u00b5");
    } else {
      out.Put("m");
    }
    out.PutInt(out.PutFraction(u, prec));
  } else {
    // Takes nine digits off as the fraction, leaving whole seconds. For 3723004000000 ns that is
    // ".004" and 3723, which splits into 3 seconds, 2 minutes and 1 hour: "1h2m3.004s".
    u = out.PutFraction(u, 9);
    out.PutInt(u % 60);
    u /= 60;
    if (u > 0) {
      out.Put("m");
      out.PutInt(u % 60);
      u /= 60;
      if (u > 0) {
        out.Put("h");
        out.PutInt(u);
      }
    }
  }
  // The sign goes in last because the text grows leftwards.
  if (ns < 0) out.Put("-");
  return out.Text();
}

}  // namespace lumora::prop
