/*
 * Splits interleaved byte pairs into two planes with a single loop that is compiled once for each
 * vector target the platform offers. The table of builds records which ones the running CPU can
 * execute; one entry is picked on first use and later calls go straight through it.
 */
#include "lumora/pkg/frame/packed.h"

#include <cstddef>

#include "lumora/base/cpu.h"

namespace lumora::frame {
namespace {

// Inlining is required, since the loop takes on the instruction set of the function it lands in.
// The __restrict promises let the compiler vectorise without overlap checks.
LUMORA_ALWAYS_INLINE void pairs(uint8_t* __restrict cb, uint8_t* __restrict cr,
                                const uint8_t* __restrict s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    cb[i] = s[2 * i];
    cr[i] = s[2 * i + 1];
  }
}

#define LUMORA_SPLITTERS(suffix, attr)                                                  \
  attr void splitPairs_##suffix(uint8_t* cb, uint8_t* cr, const uint8_t* s, size_t n) { \
    pairs(cb, cr, s, n);                                                                \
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
    {"plain", true, splitPairs_plain},
#if defined(__x86_64__)
    {"avx2", base::CpuHasAVX2(), splitPairs_avx2},
    {"avx512", base::CpuHasAVX512(), splitPairs_avx512},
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
      // The last supported entry wins, so the table must be ordered from least to most preferred.
      if (all[i].supported) pick = &all[i];
    }
    return *pick;
  }();
  return chosen;
}

}  // namespace

void splitChromaPairs(uint8_t* cb, uint8_t* cr, const uint8_t* source, size_t pairs) {
  best().pairs(cb, cr, source, pairs);
}

std::span<const PackedSplitter> packedSplitters() {
  size_t n = 0;
  const PackedSplitter* all = splitters(&n);
  return {all, n};
}

}  // namespace lumora::frame
