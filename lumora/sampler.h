// Samplers: how far the RTP timestamp advances for each encoded frame, in ticks of the codec's
// clock.
//
// A video sampler measures the time since its previous call; an audio sampler returns the fixed
// length of one chunk. Counts are rounded to the nearest tick (halves away from zero) and wrap
// modulo 2^32 as RTP timestamps do.
#pragma once

#include <cstdint>
#include <functional>

#include "lumora/base/clock.h"

namespace lumora {

// The timestamp increment for the next encoded frame.
using samplerFunc = std::function<uint32_t()>;

// Each call returns the time elapsed since the previous call (the first: since creation) times
// `clockRate`. Reads `now` (a monotonic clock) once at creation and once per call. The returned
// function keeps its own state and is not synchronised: one caller at a time.
[[nodiscard]] samplerFunc newVideoSampler(uint32_t clockRate,
                                          base::MonoClock now = base::SteadyNow);

// Every call returns `latency` times `clockRate`, computed once.
[[nodiscard]] samplerFunc newAudioSampler(uint32_t clockRate, base::Duration latency);

}  // namespace lumora
