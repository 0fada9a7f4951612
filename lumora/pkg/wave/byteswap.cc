#include "lumora/pkg/wave/byteswap.h"

#include <bit>
#include <cstring>

#include "lumora/base/cpu.h"

namespace lumora::wave {
namespace {

// One loop for every path; inlined into each, where the compiler vectorises it for that path's
// instruction set (baseline x86-64 has no byte shuffle, so there it stays scalar).
LUMORA_ALWAYS_INLINE void swap16(int16_t* dst, const uint8_t* src, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    uint16_t bits;
    std::memcpy(&bits, src + 2 * k, 2);
    dst[k] = static_cast<int16_t>(__builtin_bswap16(bits));
  }
}

LUMORA_ALWAYS_INLINE void swap32(float* dst, const uint8_t* src, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    uint32_t bits;
    std::memcpy(&bits, src + 4 * k, 4);
    dst[k] = std::bit_cast<float>(__builtin_bswap32(bits));
  }
}

}  // namespace

void swapCopy16Scalar(int16_t* dst, const uint8_t* src, size_t n) { swap16(dst, src, n); }
void swapCopy32Scalar(float* dst, const uint8_t* src, size_t n) { swap32(dst, src, n); }

#if defined(__x86_64__)
bool haveAvx2() { return base::CpuHasAVX2(); }
LUMORA_TARGET_AVX2 void swapCopy16Avx2(int16_t* dst, const uint8_t* src, size_t n) {
  swap16(dst, src, n);
}
LUMORA_TARGET_AVX2 void swapCopy32Avx2(float* dst, const uint8_t* src, size_t n) {
  swap32(dst, src, n);
}
#endif

void swapCopy16(int16_t* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__)
  if (haveAvx2()) return swapCopy16Avx2(dst, src, n);
#endif
  swapCopy16Scalar(dst, src, n);
}

void swapCopy32(float* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__)
  if (haveAvx2()) return swapCopy32Avx2(dst, src, n);
#endif
  swapCopy32Scalar(dst, src, n);
}

}  // namespace lumora::wave
