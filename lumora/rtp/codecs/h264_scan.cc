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
// The vector builds keep, per block, the least of p[j] | p[j + 1] byte by byte and test it for a
// zero once per block. Each byte is loaded once: the bytes one on are put together from a vector
// and the next one (for the last vector of a block, the byte after the block, which a block with
// more than kScanBlock bytes left always has).
static_assert(kScanBlock % 64 == 0);

LUMORA_TARGET_AVX2 size_t skipAVX2(const uint8_t* p, size_t i, size_t size) {
  while (size - i > kScanBlock) {
    const uint8_t* b = p + i;
    __m256i least = _mm256_set1_epi8(-1);
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    for (size_t k = 0; k < kScanBlock; k += 32) {
      const __m256i next = k + 32 < kScanBlock
                               ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k + 32))
                               : _mm256_set1_epi8(static_cast<char>(b[kScanBlock]));
      // The upper half of x and the lower of next, then bytes shifted by one within each half.
      const __m256i y = _mm256_alignr_epi8(_mm256_permute2x128_si256(x, next, 0x21), x, 1);
      least = _mm256_min_epu8(least, _mm256_or_si256(x, y));
      x = next;
    }
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(least, _mm256_setzero_si256())) != 0) break;
    i += kScanBlock;
  }
  return i;
}

LUMORA_TARGET_AVX512 size_t skipAVX512(const uint8_t* p, size_t i, size_t size) {
  while (size - i > kScanBlock) {
    const uint8_t* b = p + i;
    __m512i least = _mm512_set1_epi8(-1);
    __m512i x = _mm512_loadu_si512(b);
    for (size_t k = 0; k < kScanBlock; k += 64) {
      const __m512i next = k + 64 < kScanBlock ? _mm512_loadu_si512(b + k + 64)
                                               : _mm512_set1_epi8(static_cast<char>(b[kScanBlock]));
      // Lanes moved on by 4 bytes, then bytes by one within each 16 (the masked form, as the
      // plain one leaves gcc 12 warning about an undefined source).
      const __m512i y = _mm512_alignr_epi8(_mm512_maskz_alignr_epi32(0xFFFF, next, x, 4), x, 1);
      least = _mm512_min_epu8(least, _mm512_or_si512(x, y));
      x = next;
    }
    if (_mm512_testn_epi8_mask(least, least) != 0) break;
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
