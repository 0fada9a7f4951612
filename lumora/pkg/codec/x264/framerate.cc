/*
 * Turns a stated rate or a measured frame interval into a numerator and denominator. Stated rates
 * are tried against the NTSC fractions first, then rounded to thousandths and reduced. Measured
 * intervals take the closest table entry, or fall back to whole numbers.
 */
#include "lumora/pkg/codec/x264/framerate.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace lumora::x264 {
namespace {

FrameRate Reduced(uint64_t num, uint64_t den) {
  uint64_t g = std::gcd(num, den);
  if (g > 1) {
    num /= g;
    den /= g;
  }
  return FrameRate{static_cast<uint32_t>(num), static_cast<uint32_t>(den)};
}

// Frame rates that cameras and capture cards deliver, as fractions.
constexpr FrameRate kStandardRates[] = {
    {1, 1},  {2, 1},  {5, 1},  {15, 2}, {10, 1}, {12, 1}, {25, 2},  {15, 1},  {20, 1},  {24, 1},
    {25, 1}, {30, 1}, {48, 1}, {50, 1}, {60, 1}, {90, 1}, {100, 1}, {120, 1}, {144, 1}, {240, 1},
};

}  // namespace

FrameRate RateFromFloat(double fps) {
  // The negated comparison also rejects NaN; the upper bound keeps the thousandths within 32 bits.
  if (!(fps > 0) || fps > 1e6) return FrameRate{0, 1};
  for (uint32_t n : {24u, 30u, 48u, 60u, 120u, 240u}) {
    double ntsc = n * 1000.0 / 1001.0;
    if (std::abs(fps - ntsc) < 0.005) return FrameRate{n * 1000, 1001};
  }
  uint64_t thousandths = static_cast<uint64_t>(std::llround(fps * 1000.0));
  // Rates below 0.0005 round to 0 here, which would read as no rate.
  if (thousandths == 0) thousandths = 1;
  return Reduced(thousandths, 1000);
}

FrameRate RateFromInterval(base::Duration interval) {
  if (interval < kMinPacedInterval) return kDefaultFrameRate;
  double fps = 1e9 / static_cast<double>(interval.count());

  const FrameRate* best = nullptr;
  double best_dist = 0;
  for (const FrameRate& r : kStandardRates) {
    double rate = static_cast<double>(r.num) / r.den;
    // Logarithms compare ratios: 28 ms is 35.7 fps, 1.19 times 30, so it misses the 1.12 limit and
    // becomes 36/1.
    double dist = std::abs(std::log(fps / rate));
    if (best == nullptr || dist < best_dist) {
      best = &r;
      best_dist = dist;
    }
  }
  if (best_dist < std::log(1.12)) return *best;
  if (fps >= 1) return FrameRate{static_cast<uint32_t>(std::llround(fps)), 1};
  double seconds = std::min(1e6, std::round(1 / fps));
  return FrameRate{1, static_cast<uint32_t>(seconds)};
}

}  // namespace lumora::x264
