#include "lumora/rtp/codecs/h264_scan.h"

#include <algorithm>

#include "lumora/base/cpu.h"

namespace lumora::rtp::codecs::internal {
namespace {

// A plain loop that the compiler turns into vector code of the target's width: the least of
// p[j] | p[j + 1] is 0 exactly when some pair is all zero.
LUMORA_ALWAYS_INLINE size_t skip(const uint8_t* p, size_t i, size_t size) {
  while (size - i > kScanBlock) {
    const uint8_t* b = p + i;
    uint8_t least = 0xFF;
    for (size_t j = 0; j < kScanBlock; ++j) {
      least = std::min(least, static_cast<uint8_t>(b[j] | b[j + 1]));
    }
    if (least == 0) break;
    i += kScanBlock;
  }
  return i;
}

size_t skipPlain(const uint8_t* p, size_t i, size_t size) { return skip(p, i, size); }
#if defined(__x86_64__)
LUMORA_TARGET_AVX2 size_t skipAVX2(const uint8_t* p, size_t i, size_t size) {
  return skip(p, i, size);
}
LUMORA_TARGET_AVX512 size_t skipAVX512(const uint8_t* p, size_t i, size_t size) {
  return skip(p, i, size);
}
#endif

}  // namespace

std::span<const BlockSkipper> blockSkippers() {
  static const BlockSkipper all[] = {
    {"plain", true, skipPlain},
#if defined(__x86_64__)
    {"avx2", base::CpuHasAVX2(), skipAVX2},
    {"avx512", base::CpuHasAVX512(), skipAVX512},
#endif
  };
  return all;
}

SkipFunc bestSkipper() {
  static const SkipFunc chosen = [] {
    SkipFunc pick = skipPlain;
    for (const BlockSkipper& s : blockSkippers()) {
      if (s.supported) pick = s.skip;
    }
    return pick;
  }();
  return chosen;
}

}  // namespace lumora::rtp::codecs::internal
