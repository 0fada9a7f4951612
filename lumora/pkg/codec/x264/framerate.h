// The frame rate that the encoder declares in its stream and budgets its bit rate for.
//
// x264 wants the rate as a fraction before it writes the first parameter set. It comes either
// from the track's properties, when they state one, or from the interval between frames as they
// arrive: cameras run at a handful of standard rates, so a measured rate close to one of them is
// taken as that rate, which absorbs the jitter of a single measured interval.
#pragma once

#include <cstdint>

#include "lumora/base/clock.h"

namespace lumora::x264 {

struct FrameRate {
  uint32_t num = 0;
  uint32_t den = 1;

  friend bool operator==(const FrameRate&, const FrameRate&) = default;
};

// Declared for a source that delivers frames as fast as the encoder takes them, and for a stream
// whose rate could not be measured (a single frame).
inline constexpr FrameRate kDefaultFrameRate{30, 1};

// Frames closer together than this come from a source that is not paced by a clock.
inline constexpr base::Duration kMinPacedInterval = std::chrono::microseconds(1000000 / 250);

// The fraction for a stated rate: the NTSC rates (23.976, 29.97, 59.94, ...) as n*1000/1001,
// whole rates as n/1, others to a thousandth. A rate of 0 or below, or not a number, gives
// {0, 1}: no rate.
[[nodiscard]] FrameRate RateFromFloat(double fps);

// The rate of frames `interval` apart: the nearest standard camera rate when within 12% of it,
// otherwise the measured rate in whole frames per second (or one frame every whole number of
// seconds, for very slow sources). An interval below `kMinPacedInterval` (including 0 and
// negative ones) means an unpaced source and gives `kDefaultFrameRate`.
[[nodiscard]] FrameRate RateFromInterval(base::Duration interval);

}  // namespace lumora::x264
