/*
 * Wraps a video reader so that each successful frame is measured on its way through. Read takes
 * the frame, compares its size with the last one, closes the rate interval when enough time has
 * passed, runs the callback and then hands the frame on. The size, rate, frame count and last
 * measurement time live in the reader object, so they carry over from one Read to the next.
 */
#include "lumora/pkg/io/video/detect.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "lumora/pkg/image/image.h"

namespace lumora::video {

namespace {

class detectReader final : public Reader {
 public:
  detectReader(ReaderPtr r, base::Duration interval, std::function<void(prop::Media)> onChange,
               base::MonoClock clock)
      : r_(std::move(r)),
        interval_(interval),
        onChange_(std::move(onChange)),
        clock_(std::move(clock)) {}

  ReadResult Read() override {
    ReadResult in = r_->Read();  // the wrapped release function is dropped
    if (in.err) return {nullptr, NoRelease, in.err};
    if (in.value == nullptr) return {nullptr, NoRelease, {}};

    const image::Rectangle b = in.value->Bounds();
    const int64_t width = int64_t{b.Max.X} - b.Min.X;
    const int64_t height = int64_t{b.Max.Y} - b.Min.Y;
    prop::Video& v = currentProp_.Video;
    // Compared before the new size is stored; afterwards the change could no longer be seen.
    const bool dirty = width != v.Width || height != v.Height;
    v.Width = width;
    v.Height = height;

    const base::MonoTime now = clock_();
    // With no earlier measurement the elapsed time is the largest duration, so any interval counts
    // as over.
    const base::Duration elapsed = lastTaken_ ? now - *lastTaken_ : base::Duration::max();
    if (elapsed >= interval_) {
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
      const double seconds =
          static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
      v.FrameRate = static_cast<float>(static_cast<double>(frames_) / seconds);
      frames_ = 0;
      lastTaken_ = now;
      if (onChange_) onChange_(currentProp_);
    } else if (dirty) {
      if (onChange_) onChange_(currentProp_);
    }
    // Counted after the measurement, so the frame that closes an interval belongs to the next one:
    // frames at 0 and 100 ms give 1 / 0.1 s = 10.
    ++frames_;
    return {std::move(in.value), NoRelease, {}};
  }

 private:
  const ReaderPtr r_;
  const base::Duration interval_;
  const std::function<void(prop::Media)> onChange_;
  const base::MonoClock clock_;
  prop::Media currentProp_;
  std::optional<base::MonoTime> lastTaken_;
  uint64_t frames_ = 0;
};

}  // namespace

TransformFunc DetectChanges(base::Duration interval, std::function<void(prop::Media)> onChange,
                            base::MonoClock clock) {
  if (!clock) clock = base::SteadyNow;
  return [interval, onChange = std::move(onChange), clock = std::move(clock)](ReaderPtr r) {
    // Copies the callback and clock, so the transform can be applied repeatedly.
    return std::make_shared<detectReader>(std::move(r), interval, onChange, clock);
  };
}

}  // namespace lumora::video
