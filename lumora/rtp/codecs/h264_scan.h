// The start-code scan's fast path, in one build per CPU feature level; internal to the payloader,
// declared here so a test can hold every build against the plain one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumora::rtp::codecs::internal {

// Blocks of this many byte pairs are ruled out at once.
inline constexpr size_t kScanBlock = 512;

// Returns the first position i + k * kScanBlock (k >= 0) whose block of pairs
// p[j], p[j + 1], j in [i', i' + kScanBlock), holds two zero bytes, or the first such position
// with no more than kScanBlock bytes left after it. Reads only p[i .. size).
using SkipFunc = size_t (*)(const uint8_t* p, size_t i, size_t size);

struct BlockSkipper {
  const char* name;
  bool supported;  // the running CPU can execute it
  SkipFunc skip;
};

// Every build, the plain one first.
[[nodiscard]] std::span<const BlockSkipper> blockSkippers();

// The fastest supported build, chosen once.
[[nodiscard]] SkipFunc bestSkipper();

}  // namespace lumora::rtp::codecs::internal
