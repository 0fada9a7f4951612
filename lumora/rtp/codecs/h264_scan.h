// The start-code scan's fast path, in one build per CPU feature level; internal to the payloader,
// declared here so a test can hold every build against the plain one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumora::rtp::codecs::internal {

// Blocks of this many bytes are ruled out at once.
inline constexpr size_t kScanBlock = 512;

// Looks at the 16-bit words p[j], p[j + 1] for j = i, i + 2, ... and flags a word of two zeros or
// a zero and a 1. A start code's 00 00 01 always puts one of these two words at an even distance
// from i: its two zeros, or its second zero and the 1. So a block of kScanBlock bytes without a
// flagged word holds no start code's 1 at any q with i + 2 <= q < i + kScanBlock (counting only
// zeros from i on).
//
// Returns the first position i + k * kScanBlock (k >= 0) whose block p[i' .. i' + kScanBlock)
// holds a flagged word, or the first such position with fewer than kScanBlock bytes left after it.
// Reads only p[i .. size).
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
