#include "lumora/rtp/codecs/h264_scan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lumora/base/cpu.h"

namespace lumora::rtp::codecs::internal {
namespace {

// The word p[j], p[j + 1] as loaded from memory, with the low bit of p[j + 1] cleared: zero exactly
// for 00 00 and 00 01.
constexpr uint16_t kWordMask = std::endian::native == std::endian::little ? 0xFEFF : 0xFFFE;

// A plain loop that the compiler turns into vector code of the target's width: the least of the
// masked words is 0 exactly when some word is flagged.
LUMORA_ALWAYS_INLINE size_t skip(const uint8_t* p, size_t i, size_t size) {
  while (size - i >= kScanBlock) {
    const uint8_t* b = p + i;
    uint16_t least = 0xFFFF;
    for (size_t j = 0; j < kScanBlock; j += 2) {
      uint16_t w;
      std::memcpy(&w, b + j, 2);
      least = std::min(least, static_cast<uint16_t>(w & kWordMask));
    }
    if (least == 0) break;
    i += kScanBlock;
  }
  return i;
}

size_t skipPlain(const uint8_t* p, size_t i, size_t size) { return skip(p, i, size); }
#if defined(__x86_64__)
// The vector builds load each byte once and keep the least masked word per block, tested for a
// zero once per block.
static_assert(kScanBlock % 64 == 0);

LUMORA_TARGET_AVX2 size_t skipAVX2(const uint8_t* p, size_t i, size_t size) {
  const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>(kWordMask));
  while (size - i >= kScanBlock) {
    const uint8_t* b = p + i;
    __m256i least = _mm256_set1_epi8(-1);
    for (size_t k = 0; k < kScanBlock; k += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
      least = _mm256_min_epu16(least, _mm256_and_si256(x, mask));
    }
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi16(least, _mm256_setzero_si256())) != 0) break;
    i += kScanBlock;
  }
  return i;
}

LUMORA_TARGET_AVX512 size_t skipAVX512(const uint8_t* p, size_t i, size_t size) {
  const __m512i mask = _mm512_set1_epi16(static_cast<int16_t>(kWordMask));
  while (size - i >= kScanBlock) {
    const uint8_t* b = p + i;
    __m512i least = _mm512_set1_epi8(-1);
    for (size_t k = 0; k < kScanBlock; k += 64) {
      least = _mm512_min_epu16(least, _mm512_and_si512(_mm512_loadu_si512(b + k), mask));
    }
    if (_mm512_testn_epi16_mask(least, least) != 0) break;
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
