// The process-wide pseudo-random source of the RTP layer: random start values for timestamps and
// sequence numbers, and SSRCs.
//
// One generator per process, made on first use and seeded from the operating system's
// cryptographic random source (from the wall clock in nanoseconds if that fails), so values differ
// from run to run. Safe to call from any thread: each draw takes the generator's lock. Not for
// secrets.
#pragma once

#include <cstdint>

namespace lumora::rtp {

// A random 32-bit value.
[[nodiscard]] uint32_t RandomUint32();

// A random value in [0, n); n must be at least 1.
[[nodiscard]] uint32_t RandomUint32n(uint32_t n);

}  // namespace lumora::rtp
