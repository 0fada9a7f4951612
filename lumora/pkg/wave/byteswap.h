// Copies of raw samples in the foreign byte order, each sample's bytes reversed.
//
// `swapCopy16` and `swapCopy32` read `n` samples of 2 or 4 bytes from `src` (any alignment) and
// write them, byte-reversed, to `dst`. They run the widest code path the processor has (AVX2
// on x86-64 where present, else the plain loop); every path gives the same bits. The paths are
// also reachable one by one, so tests can hold each against the plain loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora::wave {

void swapCopy16(int16_t* dst, const uint8_t* src, size_t n);
void swapCopy32(float* dst, const uint8_t* src, size_t n);

// The single paths. The AVX2 ones may be called only where `haveAvx2()` is true.
void swapCopy16Scalar(int16_t* dst, const uint8_t* src, size_t n);
void swapCopy32Scalar(float* dst, const uint8_t* src, size_t n);
#if defined(__x86_64__)
[[nodiscard]] bool haveAvx2();
void swapCopy16Avx2(int16_t* dst, const uint8_t* src, size_t n);
void swapCopy32Avx2(float* dst, const uint8_t* src, size_t n);
#endif

}  // namespace lumora::wave
