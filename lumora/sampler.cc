/*
 * Converts durations to RTP clock ticks through Seconds and Ticks: the video sampler does so on
 * each call from its stored clock reading, the audio sampler once, at creation.
 */
#include "lumora/sampler.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

namespace lumora {

namespace {

double Seconds(base::Duration d) {
  // The cast truncates toward zero, so both parts keep the sign of d: -250 ms gives 0 and -0.25.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// `seconds` × `rate`, rounded half away from zero, modulo 2^32. A product that is not a finite
// number counts 0.
uint32_t Ticks(double seconds, double rate) {
  const double r = std::round(seconds * rate);
  if (!std::isfinite(r)) return 0;
  constexpr double kWrap = 4294967296.0;
  double m = std::fmod(r, kWrap);  // exact, and in (-2^32, 2^32)
  // fmod keeps the sign of r, so -1 becomes 4294967295 here; casting a negative double to unsigned
  // would be undefined.
  if (m < 0) m += kWrap;
  return static_cast<uint32_t>(m);
}

}  // namespace

samplerFunc newVideoSampler(uint32_t clockRate, base::MonoClock now) {
  struct State {
    base::MonoClock now;
    base::MonoTime last;
    double rate;
  };
  // Copies of the returned function share this state, so a call through one restarts the interval
  // for them all.
  auto s = std::make_shared<State>();
  s->now = std::move(now);
  s->last = s->now();
  s->rate = static_cast<double>(clockRate);
  return [s]() -> uint32_t {
    const base::MonoTime t = s->now();
    const base::Duration elapsed = t - s->last;
    s->last = t;
    return Ticks(Seconds(elapsed), s->rate);
  };
}

samplerFunc newAudioSampler(uint32_t clockRate, base::Duration latency) {
  const uint32_t n = Ticks(Seconds(latency), static_cast<double>(clockRate));
  return [n] { return n; };
}

}  // namespace lumora
