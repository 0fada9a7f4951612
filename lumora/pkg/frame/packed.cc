#include "lumora/pkg/frame/packed.h"

#include <cstddef>

#include "lumora/base/cpu.h"

namespace lumora::frame {
namespace {

// Positions of Y0, Cb, Y1 and Cr inside one four-byte group.
template <int kY0, int kCb, int kY1, int kCr>
LUMORA_ALWAYS_INLINE void split(uint8_t* __restrict y, uint8_t* __restrict cb,
                                uint8_t* __restrict cr, const uint8_t* __restrict s, int32_t width,
                                int32_t height) {
  const size_t groups = static_cast<size_t>(width) * static_cast<size_t>(height) / 2;
  for (size_t g = 0; g < groups; ++g) {
    y[2 * g] = s[4 * g + kY0];
    cb[g] = s[4 * g + kCb];
    y[2 * g + 1] = s[4 * g + kY1];
    cr[g] = s[4 * g + kCr];
  }
}

LUMORA_ALWAYS_INLINE void pairs(uint8_t* __restrict cb, uint8_t* __restrict cr,
                                const uint8_t* __restrict s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    cb[i] = s[2 * i];
    cr[i] = s[2 * i + 1];
  }
}

#define LUMORA_SPLITTERS(suffix, attr)                                                            \
  attr void splitYUY2_##suffix(uint8_t* y, uint8_t* cb, uint8_t* cr, const uint8_t* s, int32_t w, \
                               int32_t h) {                                                       \
    split<0, 1, 2, 3>(y, cb, cr, s, w, h);                                                        \
  }                                                                                               \
  attr void splitUYVY_##suffix(uint8_t* y, uint8_t* cb, uint8_t* cr, const uint8_t* s, int32_t w, \
                               int32_t h) {                                                       \
    split<1, 0, 3, 2>(y, cb, cr, s, w, h);                                                        \
  }                                                                                               \
  attr void splitPairs_##suffix(uint8_t* cb, uint8_t* cr, const uint8_t* s, size_t n) {           \
    pairs(cb, cr, s, n);                                                                          \
  }

// The plain build is compiled for the baseline of the target (SSE2 on x86-64).
LUMORA_SPLITTERS(plain, )
#if defined(__x86_64__)
LUMORA_SPLITTERS(avx2, LUMORA_TARGET_AVX2)
LUMORA_SPLITTERS(avx512, LUMORA_TARGET_AVX512)
#endif
#undef LUMORA_SPLITTERS

const PackedSplitter* splitters(size_t* count) {
  static const PackedSplitter all[] = {
    {"plain", true, splitYUY2_plain, splitUYVY_plain, splitPairs_plain},
#if defined(__x86_64__)
    {"avx2", base::CpuHasAVX2(), splitYUY2_avx2, splitUYVY_avx2, splitPairs_avx2},
    {"avx512", base::CpuHasAVX512(), splitYUY2_avx512, splitUYVY_avx512, splitPairs_avx512},
#endif
  };
  *count = sizeof(all) / sizeof(all[0]);
  return all;
}

const PackedSplitter& best() {
  static const PackedSplitter& chosen = []() -> const PackedSplitter& {
    size_t n = 0;
    const PackedSplitter* all = splitters(&n);
    const PackedSplitter* pick = &all[0];
    for (size_t i = 0; i < n; ++i) {
      if (all[i].supported) pick = &all[i];
    }
    return *pick;
  }();
  return chosen;
}

}  // namespace

void splitYUY2(uint8_t* y, uint8_t* cb, uint8_t* cr, const uint8_t* source, int32_t width,
               int32_t height) {
  best().yuy2(y, cb, cr, source, width, height);
}

void splitUYVY(uint8_t* y, uint8_t* cb, uint8_t* cr, const uint8_t* source, int32_t width,
               int32_t height) {
  best().uyvy(y, cb, cr, source, width, height);
}

void splitChromaPairs(uint8_t* cb, uint8_t* cr, const uint8_t* source, size_t pairs) {
  best().pairs(cb, cr, source, pairs);
}

std::span<const PackedSplitter> packedSplitters() {
  size_t n = 0;
  const PackedSplitter* all = splitters(&n);
  return {all, n};
}

}  // namespace lumora::frame
