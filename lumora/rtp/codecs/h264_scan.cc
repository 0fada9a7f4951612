#include "lumora/rtp/codecs/h264_scan.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
// The vector builds look at each byte once, with aligned-width loads: a mask of the zero bytes of
// each 64 bytes, and a pair is a zero whose next byte is zero too (the bit above it, or the first
// bit of the next mask; for the last pair of a block the byte after the block, which a block
// with more than kScanBlock bytes left always has).
static_assert(kScanBlock % 64 == 0);

LUMORA_ALWAYS_INLINE bool hasZeroPair(const uint64_t* masks, const uint8_t* blockEnd) {
  uint64_t pairs = 0;
  constexpr size_t n = kScanBlock / 64;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t next = k + 1 < n ? masks[k + 1] & 1 : uint64_t{*blockEnd == 0};
    pairs |= masks[k] & (masks[k] >> 1 | next << 63);
  }
  return pairs != 0;
}

LUMORA_TARGET_AVX2 size_t skipAVX2(const uint8_t* p, size_t i, size_t size) {
  const __m256i zero = _mm256_setzero_si256();
  uint64_t masks[kScanBlock / 64];
  while (size - i > kScanBlock) {
    const uint8_t* b = p + i;
    for (size_t k = 0; k < kScanBlock / 64; ++k) {
      const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 64 * k));
      const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 64 * k + 32));
      const uint32_t mlo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, zero)));
      const uint32_t mhi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, zero)));
      masks[k] = uint64_t{mhi} << 32 | mlo;
    }
    if (hasZeroPair(masks, b + kScanBlock)) break;
    i += kScanBlock;
  }
  return i;
}

LUMORA_TARGET_AVX512 size_t skipAVX512(const uint8_t* p, size_t i, size_t size) {
  const __m512i zero = _mm512_setzero_si512();
  uint64_t masks[kScanBlock / 64];
  while (size - i > kScanBlock) {
    const uint8_t* b = p + i;
    for (size_t k = 0; k < kScanBlock / 64; ++k) {
      masks[k] = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(b + 64 * k), zero);
    }
    if (hasZeroPair(masks, b + kScanBlock)) break;
    i += kScanBlock;
  }
  return i;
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
