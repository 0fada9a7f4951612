#include "lumora/pkg/io/video/kernels.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <vector>

#include "lumora/base/cpu.h"

#if LUMORA_CPU_X86
#include <immintrin.h>
#endif
#if LUMORA_CPU_NEON
#include <arm_neon.h>
#endif

// Each loop body below is written once and compiled into one function per instruction set
// (plain, AVX2, AVX-512); the hottest ones also have hand-written AVX2 and NEON loops. The bodies keep the arithmetic in 16-bit lanes where that is exact, so
// that a vector holds as many pixels as possible; the comments say why each rewrite is exact.

namespace lumora::video {

namespace {

LUMORA_ALWAYS_INLINE uint8_t Clamp255(int16_t v) {
  // Both limits are applied in 16 bits, so the clamp works on vector lanes: -5 becomes 0 and 300
  // becomes 255.
  v = v < 0 ? int16_t{0} : v;
  return static_cast<uint8_t>(v > 255 ? int16_t{255} : v);
}

// Writes the byte pairs lo (bytes 0, 1) and hi (bytes 2, 3) at p, as one 32-bit store.
LUMORA_ALWAYS_INLINE void StorePixel16(uint8_t* p, uint16_t lo, uint16_t hi) {
  // The low byte of each half must come first in memory. For lo = 0x2211 that means bytes 11 22: a
  // little-endian store does this by itself, while on big-endian each half is byte-swapped and lo
  // moves to the top.
  const uint32_t word = std::endian::native == std::endian::little
                            ? uint32_t{lo} | uint32_t{hi} << 16
                            : uint32_t{static_cast<uint16_t>(lo << 8 | lo >> 8)} << 16 |
                                  static_cast<uint16_t>(hi << 8 | hi >> 8);
  std::memcpy(p, &word, 4);
}

// Halves both chroma planes in each direction by averaging 2x2 blocks. cols and rows count
// destination samples, so 2 * cols samples of 2 * rows source rows are read. The average is
// rounded down: 10, 11, 12 and 14 add up to 47, and 47 >> 2 = 11.
LUMORA_ALWAYS_INLINE void I444ToI420Body(uint8_t* dstCb, uint8_t* dstCr, int32_t dstStride,
                                         const uint8_t* cb, const uint8_t* cr, int32_t stride,
                                         int32_t cols, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r) {
    // Cb and Cr have the same shape and strides, so one loop handles them in turn with few
    // pointers in play.
    for (int plane = 0; plane < 2; ++plane) {
      // The offset is multiplied in ptrdiff_t, so a large plane does not overflow 32 bits.
      // __restrict promises the compiler that the rows read and the row written do not overlap.
      const uint8_t* __restrict s0 = (plane == 0 ? cb : cr) + ptrdiff_t{2 * r} * stride;
      const uint8_t* __restrict s1 = s0 + stride;
      uint8_t* __restrict d = (plane == 0 ? dstCb : dstCr) + ptrdiff_t{r} * dstStride;
      for (int32_t c = 0; c < cols; ++c) {
        // Both samples of a pair at once; which byte is which does not matter to the sum.
        uint16_t a, b;
        std::memcpy(&a, s0 + 2 * ptrdiff_t{c}, 2);
        std::memcpy(&b, s1 + 2 * ptrdiff_t{c}, 2);
        // At most 4 * 255 = 1020, which fits a 16-bit lane.
        const uint16_t sum = static_cast<uint16_t>((a & 0xFF) + (a >> 8) + (b & 0xFF) + (b >> 8));
        d[c] = static_cast<uint8_t>(sum >> 2);
      }
    }
  }
}

// Halves the chroma height only, since 4:2:2 chroma already has half the width. Each output row
// averages two source rows, so 2 * rows of them are read while cols is the same on both sides.
LUMORA_ALWAYS_INLINE void I422ToI420Body(uint8_t* dstCb, uint8_t* dstCr, int32_t dstStride,
                                         const uint8_t* cb, const uint8_t* cr, int32_t stride,
                                         int32_t cols, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r) {
    for (int plane = 0; plane < 2; ++plane) {
      const uint8_t* __restrict s0 = (plane == 0 ? cb : cr) + ptrdiff_t{2 * r} * stride;
      const uint8_t* __restrict s1 = s0 + stride;
      uint8_t* __restrict d = (plane == 0 ? dstCb : dstCr) + ptrdiff_t{r} * dstStride;
      for (int32_t c = 0; c < cols; ++c) {
        // The sum needs nine bits, hence the widening; the half is dropped, so 10 and 13 give 11.
        d[c] = static_cast<uint8_t>((unsigned{s0[c]} + s1[c]) >> 1);
      }
    }
  }
}

// Positions of Y0, Cb, Y1 and Cr inside one four-byte group.
template <bool kUYVY>
struct GroupLayout {
  // UYVY groups are Cb Y0 Cr Y1, the other order is Y0 Cb Y1 Cr. Luma thus sits on the odd bytes
  // in the first and on the even bytes in the second, which the AVX2 helpers Luma and Chroma also
  // build on.
  static constexpr int kY0 = kUYVY ? 1 : 0, kCb = kUYVY ? 0 : 1, kY1 = kUYVY ? 3 : 2,
                       kCr = kUYVY ? 2 : 3;
};

// Splits interleaved rows into planes and halves the chroma height. rows counts chroma rows: each
// step consumes two source rows and writes two luma rows, but one row of Cb and Cr. width counts
// pixels and may be odd.
template <bool kUYVY>
LUMORA_ALWAYS_INLINE void PackedToI420Rows(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr,
                                           int32_t cStride, const uint8_t* src, int32_t srcStride,
                                           int32_t width, int32_t rows) {
  using L = GroupLayout<kUYVY>;
  // Also keeps negative widths out of the odd-pixel step below: -1 / 2 is 0 pairs, yet -1 & 1 is
  // 1, so a pixel would be written.
  if (width <= 0) return;
  const ptrdiff_t pairs = width / 2;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* __restrict s0 = src + ptrdiff_t{2 * r} * srcStride;
    const uint8_t* __restrict s1 = s0 + srcStride;
    uint8_t* __restrict y0 = y + ptrdiff_t{2 * r} * yStride;
    uint8_t* __restrict y1 = y0 + yStride;
    uint8_t* __restrict dcb = cb + ptrdiff_t{r} * cStride;
    uint8_t* __restrict dcr = cr + ptrdiff_t{r} * cStride;
    // Three loops of few streams each, which compilers turn into vector code.
    for (ptrdiff_t g = 0; g < pairs; ++g) {
      y0[2 * g] = s0[4 * g + L::kY0];
      y0[2 * g + 1] = s0[4 * g + L::kY1];
    }
    for (ptrdiff_t g = 0; g < pairs; ++g) {
      y1[2 * g] = s1[4 * g + L::kY0];
      y1[2 * g + 1] = s1[4 * g + L::kY1];
    }
    for (ptrdiff_t g = 0; g < pairs; ++g) {
      // Luma is copied as it is; chroma is the mean of the two rows, rounded down.
      dcb[g] = static_cast<uint8_t>((unsigned{s0[4 * g + L::kCb]} + s1[4 * g + L::kCb]) >> 1);
      dcr[g] = static_cast<uint8_t>((unsigned{s0[4 * g + L::kCr]} + s1[4 * g + L::kCr]) >> 1);
    }
    // The last pixel of an odd row has a group of its own, of which Y1 is ignored. For width 5
    // there are 2 pairs, and this step writes luma 4 and chroma 2, so a row yields 5 luma and 3
    // chroma samples.
    if ((width & 1) != 0) {
      const ptrdiff_t g = pairs;
      y0[2 * g] = s0[4 * g + L::kY0];
      y1[2 * g] = s1[4 * g + L::kY0];
      dcb[g] = static_cast<uint8_t>((unsigned{s0[4 * g + L::kCb]} + s1[4 * g + L::kCb]) >> 1);
      dcr[g] = static_cast<uint8_t>((unsigned{s0[4 * g + L::kCr]} + s1[4 * g + L::kCr]) >> 1);
    }
  }
}

// Splits interleaved rows into planes without averaging, since 4:2:2 has chroma for each row. Here
// rows counts luma rows, unlike in PackedToI420Rows.
template <bool kUYVY>
LUMORA_ALWAYS_INLINE void PackedToI422Rows(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr,
                                           int32_t cStride, const uint8_t* src, int32_t srcStride,
                                           int32_t width, int32_t rows) {
  using L = GroupLayout<kUYVY>;
  if (width <= 0) return;
  const ptrdiff_t pairs = width / 2;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* __restrict s = src + ptrdiff_t{r} * srcStride;
    uint8_t* __restrict dy = y + ptrdiff_t{r} * yStride;
    uint8_t* __restrict dcb = cb + ptrdiff_t{r} * cStride;
    uint8_t* __restrict dcr = cr + ptrdiff_t{r} * cStride;
    for (ptrdiff_t g = 0; g < pairs; ++g) {
      dy[2 * g] = s[4 * g + L::kY0];
      dy[2 * g + 1] = s[4 * g + L::kY1];
      dcb[g] = s[4 * g + L::kCb];
      dcr[g] = s[4 * g + L::kCr];
    }
    // As above, the final group supplies one luma sample and its chroma pair; the byte after the
    // last luma sample is not written.
    if ((width & 1) != 0) {
      const ptrdiff_t g = pairs;
      dy[2 * g] = s[4 * g + L::kY0];
      dcb[g] = s[4 * g + L::kCb];
      dcr[g] = s[4 * g + L::kCr];
    }
  }
}

#if LUMORA_CPU_X86
// The interleaved loops with AVX2, 32 pixels (64 source bytes of a row) per step; the rest of a
// row goes through the plain loop. The chroma sums stay in 16-bit lanes and are shifted, not
// averaged with rounding, so the bytes are those of the plain loop.
namespace packed_avx2 {

template <bool kUYVY>
LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE __m256i Luma(__m256i v) {
  // x86 is little-endian, so the second byte of each pair is the high half of its 16-bit lane.
  // UYVY luma is shifted down from there; in the other order it is already low and the high byte
  // is masked off. Either way a lane ends up within 0..255.
  return kUYVY ? _mm256_srli_epi16(v, 8) : _mm256_and_si256(v, _mm256_set1_epi16(0x00FF));
}
template <bool kUYVY>
LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE __m256i Chroma(__m256i v) {
  // The opposite half of what Luma takes. The resulting lanes alternate between Cb and Cr.
  return kUYVY ? _mm256_and_si256(v, _mm256_set1_epi16(0x00FF)) : _mm256_srli_epi16(v, 8);
}
// Packs the 16-bit lanes of a and b into bytes in order (packus works per 128-bit half).
LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE __m256i Pack(__m256i a, __m256i b) {
  // packus leaves the 64-bit quarters as a0 b0 a1 b1; 0xD8 selects quarters 0, 2, 1, 3 and so
  // restores a0 a1 b0 b1. Its saturation changes nothing as long as the lanes are within 0..255,
  // as they are for the callers here.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}
LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE __m256i Load(const uint8_t* p) {
  // The unaligned form, because row starts and strides carry no alignment requirement.
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE void Store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
// Splits 16 chroma pairs, as 16-bit lanes Cb | Cr << 8 in c0 (pairs 0-7) and c1 (8-15), into 16
// Cb bytes and 16 Cr bytes.
LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE void StoreChroma(uint8_t* cb, uint8_t* cr, __m256i c0,
                                                         __m256i c1) {
  // Packing turns the separate lanes into bytes Cb Cr Cb Cr, so each 16-bit lane of uv now has Cb
  // in its low byte and Cr in its high byte.
  const __m256i uv = Pack(c0, c1);
  const __m256i lo = _mm256_set1_epi16(0x00FF);
  // A second pack gathers the low bytes and then the high bytes, 16 of each.
  const __m256i split = Pack(_mm256_and_si256(uv, lo), _mm256_srli_epi16(uv, 8));
  // Pack gives Cb 0-15 in the low half and Cr 0-15 in the high half.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cb), _mm256_castsi256_si128(split));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cr), _mm256_extracti128_si256(split, 1));
}

template <bool kUYVY>
LUMORA_TARGET_AVX2 void ToI420(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr,
                               int32_t cStride, const uint8_t* src, int32_t srcStride,
                               int32_t width, int32_t rows) {
  // The part of the row that fills whole vectors: width 70 gives 64, leaving 6 pixels. As a
  // multiple of 32 it is even, so the remainder starts on a group boundary and wide / 2 is its
  // exact chroma position.
  const int32_t wide = width > 0 ? width / 32 * 32 : 0;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* s0 = src + ptrdiff_t{2 * r} * srcStride;
    const uint8_t* s1 = s0 + srcStride;
    uint8_t* y0 = y + ptrdiff_t{2 * r} * yStride;
    uint8_t* y1 = y0 + yStride;
    uint8_t* dcb = cb + ptrdiff_t{r} * cStride;
    uint8_t* dcr = cr + ptrdiff_t{r} * cStride;
    for (int32_t x = 0; x < wide; x += 32) {
      // Two bytes per pixel, so pixel x starts at byte 2 * x and 32 pixels take two loads from
      // each row.
      const __m256i a0 = Load(s0 + 2 * x), a1 = Load(s0 + 2 * x + 32);
      const __m256i b0 = Load(s1 + 2 * x), b1 = Load(s1 + 2 * x + 32);
      Store(y0 + x, Pack(Luma<kUYVY>(a0), Luma<kUYVY>(a1)));
      Store(y1 + x, Pack(Luma<kUYVY>(b0), Luma<kUYVY>(b1)));
      // Two bytes add up to at most 510, so the sum fits its lane, and the shift brings it back
      // within the range Pack needs.
      const __m256i c0 =
          _mm256_srli_epi16(_mm256_add_epi16(Chroma<kUYVY>(a0), Chroma<kUYVY>(b0)), 1);
      const __m256i c1 =
          _mm256_srli_epi16(_mm256_add_epi16(Chroma<kUYVY>(a1), Chroma<kUYVY>(b1)), 1);
      StoreChroma(dcb + x / 2, dcr + x / 2, c0, c1);
    }
    if (wide < width) {
      // One chroma row of work, which covers both luma rows of this step. The strides are still
      // needed to reach the second luma row from the first.
      PackedToI420Rows<kUYVY>(y0 + wide, yStride, dcb + wide / 2, dcr + wide / 2, cStride,
                              s0 + 2 * wide, srcStride, width - wide, 1);
    }
  }
}

// The 4:2:2 counterpart of ToI420: each row is handled alone, and its chroma goes to StoreChroma
// without averaging.
template <bool kUYVY>
LUMORA_TARGET_AVX2 void ToI422(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr,
                               int32_t cStride, const uint8_t* src, int32_t srcStride,
                               int32_t width, int32_t rows) {
  const int32_t wide = width > 0 ? width / 32 * 32 : 0;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* s = src + ptrdiff_t{r} * srcStride;
    uint8_t* dy = y + ptrdiff_t{r} * yStride;
    uint8_t* dcb = cb + ptrdiff_t{r} * cStride;
    uint8_t* dcr = cr + ptrdiff_t{r} * cStride;
    for (int32_t x = 0; x < wide; x += 32) {
      const __m256i a0 = Load(s + 2 * x), a1 = Load(s + 2 * x + 32);
      Store(dy + x, Pack(Luma<kUYVY>(a0), Luma<kUYVY>(a1)));
      StoreChroma(dcb + x / 2, dcr + x / 2, Chroma<kUYVY>(a0), Chroma<kUYVY>(a1));
    }
    if (wide < width) {
      // Called for a single row, the one at hand, with every pointer moved past the pixels already
      // done.
      PackedToI422Rows<kUYVY>(dy + wide, yStride, dcb + wide / 2, dcr + wide / 2, cStride,
                              s + 2 * wide, srcStride, width - wide, 1);
    }
  }
}

// Turns the runtime flag into a template argument once per call, so the inner loops do not test
// the byte order.
LUMORA_TARGET_AVX2 void PackedToI420(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr,
                                     int32_t cStride, const uint8_t* src, int32_t srcStride,
                                     int32_t width, int32_t rows, bool uyvy) {
  if (uyvy) {
    ToI420<true>(y, yStride, cb, cr, cStride, src, srcStride, width, rows);
  } else {
    ToI420<false>(y, yStride, cb, cr, cStride, src, srcStride, width, rows);
  }
}

LUMORA_TARGET_AVX2 void PackedToI422(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr,
                                     int32_t cStride, const uint8_t* src, int32_t srcStride,
                                     int32_t width, int32_t rows, bool uyvy) {
  if (uyvy) {
    ToI422<true>(y, yStride, cb, cr, cStride, src, srcStride, width, rows);
  } else {
    ToI422<false>(y, yStride, cb, cr, cStride, src, srcStride, width, rows);
  }
}

}  // namespace packed_avx2
#endif

// The three sums lie within 0..65535 (Cb and Cr within 128..65408), so computing them modulo
// 2^16 gives the exact values.
LUMORA_ALWAYS_INLINE void RGBAToI444Body(uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t yStride,
                                         int32_t cStride, const uint8_t* rgba, int32_t rgbaStride,
                                         int32_t width, int32_t height) {
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* __restrict p = rgba + ptrdiff_t{row} * rgbaStride;
    uint8_t* __restrict py = y + ptrdiff_t{row} * yStride;
    uint8_t* __restrict pcb = cb + ptrdiff_t{row} * cStride;
    uint8_t* __restrict pcr = cr + ptrdiff_t{row} * cStride;
    for (int32_t x = 0; x < width; ++x) {
      // Reading the pixel as one word lets the channels be taken out with shifts in place of
      // separate byte loads.
      uint32_t word;
      std::memcpy(&word, p + 4 * ptrdiff_t{x}, 4);
      // Puts red in the lowest byte on big-endian too, so the shifts below hold for both orders.
      // The alpha byte is not used.
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
      const uint16_t r = word & 0xFF, g = (word >> 8) & 0xFF, b = (word >> 16) & 0xFF;
      // The weights add up to 256, so white gives 255 * 256 = 65280 and >> 8 returns 255. Pure red
      // gives 77 * 255 = 19635, hence 76.
      const uint16_t ly = static_cast<uint16_t>(77 * r + 150 * g + 29 * b);
      // 32768 is the neutral 128 scaled by 256, and 128 - 43 - 85 = 0, so any grey gives exactly
      // 128. Pure red gives 32768 - 10965 = 21803, hence 85.
      const uint16_t lcb = static_cast<uint16_t>(32768 + 128 * b - 43 * r - 85 * g);
      // These weights cancel as well. Pure red is the upper extreme: 32768 + 32640 = 65408, hence
      // 255 with no clamp needed.
      const uint16_t lcr = static_cast<uint16_t>(32768 + 128 * r - 107 * g - 21 * b);
      py[x] = static_cast<uint8_t>(ly >> 8);
      pcb[x] = static_cast<uint8_t>(lcb >> 8);
      pcr[x] = static_cast<uint8_t>(lcr >> 8);
    }
  }
}

// One pixel's Y, Cb and Cr, as RGBAToI444Body computes them.
struct YCC {
  uint16_t y, cb, cr;
};
LUMORA_ALWAYS_INLINE YCC PixelToYCC(const uint8_t* p) {
  const uint16_t r = p[0], g = p[1], b = p[2];
  return {static_cast<uint16_t>(static_cast<uint16_t>(77 * r + 150 * g + 29 * b) >> 8),
          static_cast<uint16_t>(static_cast<uint16_t>(32768 + 128 * b - 43 * r - 85 * g) >> 8),
          static_cast<uint16_t>(static_cast<uint16_t>(32768 + 128 * r - 107 * g - 21 * b) >> 8)};
}

LUMORA_ALWAYS_INLINE void RGBAToI420Body(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr,
                                         int32_t cStride, const uint8_t* rgba, int32_t rgbaStride,
                                         int32_t cols, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* __restrict p0 = rgba + ptrdiff_t{2 * r} * rgbaStride;
    const uint8_t* __restrict p1 = p0 + rgbaStride;
    uint8_t* __restrict y0 = y + ptrdiff_t{2 * r} * yStride;
    uint8_t* __restrict y1 = y0 + yStride;
    uint8_t* __restrict dcb = cb + ptrdiff_t{r} * cStride;
    uint8_t* __restrict dcr = cr + ptrdiff_t{r} * cStride;
    for (int32_t c = 0; c < cols; ++c) {
      const ptrdiff_t x = 2 * ptrdiff_t{c};
      const YCC a = PixelToYCC(p0 + 4 * x), b = PixelToYCC(p0 + 4 * x + 4);
      const YCC e = PixelToYCC(p1 + 4 * x), f = PixelToYCC(p1 + 4 * x + 4);
      y0[x] = static_cast<uint8_t>(a.y);
      y0[x + 1] = static_cast<uint8_t>(b.y);
      y1[x] = static_cast<uint8_t>(e.y);
      y1[x + 1] = static_cast<uint8_t>(f.y);
      dcb[c] = static_cast<uint8_t>((a.cb + b.cb + e.cb + f.cb) >> 2);
      dcr[c] = static_cast<uint8_t>((a.cr + b.cr + e.cr + f.cr) >> 2);
    }
  }
}

#if LUMORA_CPU_X86
// RGBA to YCbCr with AVX2, 16 pixels per conversion. The 16-bit halves R | G << 8 and B | A << 8
// of the pixels' words are packed into two registers, one lane per pixel; their bytes are
// multiplied by signed byte coefficients and added in pairs (one instruction per register), and
// the two registers' lanes are added or subtracted. The coefficients must fit a signed byte, so:
//  - Y:  77R - 106G, plus 256G (the G byte of the lane R | G << 8, masked), plus 29B: 77R + 150G
//        + 29B modulo 2^16, which is the sum itself (at most 65280);
//  - Cb: -43R - 85G minus -128B: 128B - 43R - 85G, within ±32640; plus 32768;
//  - Cr: -128R + 107G plus 21B, taken from 32768: 32768 + 128R - 107G - 21B.
// No product pair saturates (each lies within ±32640) and the additions wrap, so the values are
// those of the plain loop. The packing works per 128-bit half, so the values come in the order
// four pixels of the first register, four of the second, per half.
namespace rgba_avx2 {

struct Values {
  __m256i y, cb, cr;  // 16-bit lanes, 0..255
};

LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE __m256i Load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Coefficient bytes c0 (for the low byte of each lane) and c1.
LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE __m256i Coef2(int8_t c0, int8_t c1) {
  return _mm256_set1_epi16(static_cast<int16_t>(uint16_t{static_cast<uint8_t>(c0)} |
                                                uint16_t{static_cast<uint8_t>(c1)} << 8));
}

LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE Values Convert16(const uint8_t* p) {
  const __m256i a = Load(p), b = Load(p + 32);
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  // The pixels' words R | G << 8 and B | A << 8 as 16-bit lanes, in the order of the packing.
  const __m256i rg = _mm256_packus_epi32(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
  const __m256i ba = _mm256_packus_epi32(_mm256_srli_epi32(a, 16), _mm256_srli_epi32(b, 16));
  const __m256i half = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
  Values v;
  v.y = _mm256_srli_epi16(
      _mm256_add_epi16(
          _mm256_add_epi16(_mm256_maddubs_epi16(rg, Coef2(77, -106)),
                           _mm256_and_si256(rg, _mm256_set1_epi16(static_cast<int16_t>(0xFF00)))),
          _mm256_maddubs_epi16(ba, Coef2(29, 0))),
      8);
  v.cb = _mm256_srli_epi16(
      _mm256_xor_si256(_mm256_sub_epi16(_mm256_maddubs_epi16(rg, Coef2(-43, -85)),
                                        _mm256_maddubs_epi16(ba, Coef2(-128, 0))),
                       half),
      8);
  v.cr = _mm256_srli_epi16(
      _mm256_sub_epi16(half, _mm256_add_epi16(_mm256_maddubs_epi16(rg, Coef2(-128, 107)),
                                              _mm256_maddubs_epi16(ba, Coef2(21, 0)))),
      8);
  return v;
}

// The bytes of 32 pixels in order, from the values of pixels 0-15 (lo) and 16-31 (hi): the
// packing works per 128-bit half and leaves groups of four pixels in the order 0 2 4 6 | 1 3 5 7.
LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE void Store32(uint8_t* d, __m256i lo, __m256i hi) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order));
}

LUMORA_TARGET_AVX2 void ToI444(uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t yStride,
                               int32_t cStride, const uint8_t* rgba, int32_t rgbaStride,
                               int32_t width, int32_t height) {
  const int32_t wide = width > 0 ? width / 32 * 32 : 0;
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* p = rgba + ptrdiff_t{row} * rgbaStride;
    uint8_t* py = y + ptrdiff_t{row} * yStride;
    uint8_t* pcb = cb + ptrdiff_t{row} * cStride;
    uint8_t* pcr = cr + ptrdiff_t{row} * cStride;
    for (int32_t x = 0; x < wide; x += 32) {
      const Values lo = Convert16(p + 4 * x), hi = Convert16(p + 4 * x + 64);
      Store32(py + x, lo.y, hi.y);
      Store32(pcb + x, lo.cb, hi.cb);
      Store32(pcr + x, lo.cr, hi.cr);
    }
    if (wide < width) {
      RGBAToI444Body(py + wide, pcb + wide, pcr + wide, yStride, cStride, p + 4 * wide, rgbaStride,
                     width - wide, 1);
    }
  }
}

// 32 pixels of two rows per step, 16 chroma samples. The four values of a block are added as
// the rows' sums of adjacent lanes (a horizontal addition: adjacent lanes are adjacent pixels).
// After it and the packing, each 128-bit half holds the Cb samples 0 1 4 5 8 9 12 13 |
// 2 3 6 7 10 11 14 15 (then Cr): the halves' Cb parts are brought together, and then into order.
LUMORA_TARGET_AVX2 void ToI420(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr,
                               int32_t cStride, const uint8_t* rgba, int32_t rgbaStride,
                               int32_t cols, int32_t rows) {
  const int32_t wide = cols > 0 ? cols / 16 * 16 : 0;
  const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0,
                                         1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* p0 = rgba + ptrdiff_t{2 * r} * rgbaStride;
    const uint8_t* p1 = p0 + rgbaStride;
    uint8_t* y0 = y + ptrdiff_t{2 * r} * yStride;
    uint8_t* y1 = y0 + yStride;
    uint8_t* dcb = cb + ptrdiff_t{r} * cStride;
    uint8_t* dcr = cr + ptrdiff_t{r} * cStride;
    for (int32_t c = 0; c < wide; c += 16) {
      const ptrdiff_t x = 2 * ptrdiff_t{c};
      const Values a = Convert16(p0 + 4 * x), b = Convert16(p0 + 4 * x + 64);
      Store32(y0 + x, a.y, b.y);
      const Values e = Convert16(p1 + 4 * x), f = Convert16(p1 + 4 * x + 64);
      Store32(y1 + x, e.y, f.y);
      const __m256i sb = _mm256_srli_epi16(
          _mm256_hadd_epi16(_mm256_add_epi16(a.cb, e.cb), _mm256_add_epi16(b.cb, f.cb)), 2);
      const __m256i sr = _mm256_srli_epi16(
          _mm256_hadd_epi16(_mm256_add_epi16(a.cr, e.cr), _mm256_add_epi16(b.cr, f.cr)), 2);
      const __m256i both = _mm256_shuffle_epi8(
          _mm256_permute4x64_epi64(_mm256_packus_epi16(sb, sr), 0xD8), order);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dcb + c), _mm256_castsi256_si128(both));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dcr + c), _mm256_extracti128_si256(both, 1));
    }
    if (wide < cols) {
      RGBAToI420Body(y0 + 2 * wide, yStride, dcb + wide, dcr + wide, cStride, p0 + 8 * wide,
                     rgbaStride, cols - wide, 1);
    }
  }
}

}  // namespace rgba_avx2
#endif

// With 256Y a multiple of 256, clamp(256Y + t) >> 8 equals clamp255(Y + floor(t / 256)), and the
// coefficients are split so that every product fits a signed 16-bit lane:
//   359v = 256v + 103v;  -88u - 183v = -256v + (73v - 88u);  454u = 256u + 198u.
// Each pixel is assembled as one 32-bit word, so the stores need no byte shuffling.
LUMORA_ALWAYS_INLINE void I444ToRGBABody(uint8_t* rgba, int32_t rgbaStride, const uint8_t* y,
                                         const uint8_t* cb, const uint8_t* cr, int32_t yStride,
                                         int32_t cStride, int32_t width, int32_t height) {
  for (int32_t row = 0; row < height; ++row) {
    uint8_t* __restrict p = rgba + ptrdiff_t{row} * rgbaStride;
    const uint8_t* __restrict py = y + ptrdiff_t{row} * yStride;
    const uint8_t* __restrict pcb = cb + ptrdiff_t{row} * cStride;
    const uint8_t* __restrict pcr = cr + ptrdiff_t{row} * cStride;
    for (int32_t x = 0; x < width; ++x) {
      const int16_t l = py[x];
      const int16_t u = static_cast<int16_t>(pcb[x] - 128);
      const int16_t v = static_cast<int16_t>(pcr[x] - 128);
      const int16_t tr = static_cast<int16_t>(static_cast<int16_t>(103 * v) >> 8);
      const int16_t tg = static_cast<int16_t>(static_cast<int16_t>(73 * v - 88 * u) >> 8);
      const int16_t tb = static_cast<int16_t>(static_cast<int16_t>(198 * u) >> 8);
      const uint16_t r = Clamp255(static_cast<int16_t>(l + v + tr));
      const uint16_t g = Clamp255(static_cast<int16_t>(l - v + tg));
      const uint16_t b = Clamp255(static_cast<int16_t>(l + u + tb));
      StorePixel16(p + 4 * ptrdiff_t{x}, static_cast<uint16_t>(r | g << 8),
                   static_cast<uint16_t>(b | 0xFF00));
    }
  }
}


#if LUMORA_CPU_NEON
// The loops with NEON, 16 samples per step, the rest of a row through the plain loop. The
// instructions compute exactly what the plain loops do: the halving addition truncates like
// (a + b) >> 1, the pairwise additions widen to 16 bits, and the products are taken modulo 2^16
// where the plain loop's sums fit 16 bits, as its comments say.
namespace neon {

void I444ToI420(uint8_t* dstCb, uint8_t* dstCr, int32_t dstStride, const uint8_t* cb,
                const uint8_t* cr, int32_t stride, int32_t cols, int32_t rows) {
  const int32_t wide = cols > 0 ? cols / 16 * 16 : 0;
  for (int32_t r = 0; r < rows; ++r) {
    for (int plane = 0; plane < 2; ++plane) {
      const uint8_t* s0 = (plane == 0 ? cb : cr) + ptrdiff_t{2 * r} * stride;
      const uint8_t* s1 = s0 + stride;
      uint8_t* d = (plane == 0 ? dstCb : dstCr) + ptrdiff_t{r} * dstStride;
      for (int32_t c = 0; c < wide; c += 16) {
        const uint16x8_t lo = vpadalq_u8(vpaddlq_u8(vld1q_u8(s0 + 2 * c)), vld1q_u8(s1 + 2 * c));
        const uint16x8_t hi =
            vpadalq_u8(vpaddlq_u8(vld1q_u8(s0 + 2 * c + 16)), vld1q_u8(s1 + 2 * c + 16));
        vst1q_u8(d + c, vcombine_u8(vshrn_n_u16(lo, 2), vshrn_n_u16(hi, 2)));
      }
    }
    if (wide < cols) {
      I444ToI420Body(dstCb + ptrdiff_t{r} * dstStride + wide, dstCr + ptrdiff_t{r} * dstStride + wide,
                     dstStride, cb + ptrdiff_t{2 * r} * stride + 2 * wide,
                     cr + ptrdiff_t{2 * r} * stride + 2 * wide, stride, cols - wide, 1);
    }
  }
}

void I422ToI420(uint8_t* dstCb, uint8_t* dstCr, int32_t dstStride, const uint8_t* cb,
                const uint8_t* cr, int32_t stride, int32_t cols, int32_t rows) {
  const int32_t wide = cols > 0 ? cols / 16 * 16 : 0;
  for (int32_t r = 0; r < rows; ++r) {
    for (int plane = 0; plane < 2; ++plane) {
      const uint8_t* s0 = (plane == 0 ? cb : cr) + ptrdiff_t{2 * r} * stride;
      const uint8_t* s1 = s0 + stride;
      uint8_t* d = (plane == 0 ? dstCb : dstCr) + ptrdiff_t{r} * dstStride;
      for (int32_t c = 0; c < wide; c += 16) {
        vst1q_u8(d + c, vhaddq_u8(vld1q_u8(s0 + c), vld1q_u8(s1 + c)));
      }
    }
    if (wide < cols) {
      I422ToI420Body(dstCb + ptrdiff_t{r} * dstStride + wide, dstCr + ptrdiff_t{r} * dstStride + wide,
                     dstStride, cb + ptrdiff_t{2 * r} * stride + wide,
                     cr + ptrdiff_t{2 * r} * stride + wide, stride, cols - wide, 1);
    }
  }
}

// Sixteen groups of four bytes, split into the planes by the structure load: for YUY2 the
// registers hold Y0, Cb, Y1, Cr; for UYVY Cb, Y0, Cr, Y1.
template <bool kUYVY>
void ToI420(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
            const uint8_t* src, int32_t srcStride, int32_t width, int32_t rows) {
  using L = GroupLayout<kUYVY>;
  const int32_t wide = width > 0 ? width / 32 * 32 : 0;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* s0 = src + ptrdiff_t{2 * r} * srcStride;
    const uint8_t* s1 = s0 + srcStride;
    uint8_t* y0 = y + ptrdiff_t{2 * r} * yStride;
    uint8_t* y1 = y0 + yStride;
    uint8_t* dcb = cb + ptrdiff_t{r} * cStride;
    uint8_t* dcr = cr + ptrdiff_t{r} * cStride;
    for (int32_t x = 0; x < wide; x += 32) {
      const uint8x16x4_t a = vld4q_u8(s0 + 2 * x), b = vld4q_u8(s1 + 2 * x);
      vst2q_u8(y0 + x, (uint8x16x2_t{{a.val[L::kY0], a.val[L::kY1]}}));
      vst2q_u8(y1 + x, (uint8x16x2_t{{b.val[L::kY0], b.val[L::kY1]}}));
      vst1q_u8(dcb + x / 2, vhaddq_u8(a.val[L::kCb], b.val[L::kCb]));
      vst1q_u8(dcr + x / 2, vhaddq_u8(a.val[L::kCr], b.val[L::kCr]));
    }
    if (wide < width) {
      PackedToI420Rows<kUYVY>(y0 + wide, yStride, dcb + wide / 2, dcr + wide / 2, cStride,
                              s0 + 2 * wide, srcStride, width - wide, 1);
    }
  }
}

template <bool kUYVY>
void ToI422(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
            const uint8_t* src, int32_t srcStride, int32_t width, int32_t rows) {
  using L = GroupLayout<kUYVY>;
  const int32_t wide = width > 0 ? width / 32 * 32 : 0;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* s = src + ptrdiff_t{r} * srcStride;
    uint8_t* dy = y + ptrdiff_t{r} * yStride;
    uint8_t* dcb = cb + ptrdiff_t{r} * cStride;
    uint8_t* dcr = cr + ptrdiff_t{r} * cStride;
    for (int32_t x = 0; x < wide; x += 32) {
      const uint8x16x4_t a = vld4q_u8(s + 2 * x);
      vst2q_u8(dy + x, (uint8x16x2_t{{a.val[L::kY0], a.val[L::kY1]}}));
      vst1q_u8(dcb + x / 2, a.val[L::kCb]);
      vst1q_u8(dcr + x / 2, a.val[L::kCr]);
    }
    if (wide < width) {
      PackedToI422Rows<kUYVY>(dy + wide, yStride, dcb + wide / 2, dcr + wide / 2, cStride,
                              s + 2 * wide, srcStride, width - wide, 1);
    }
  }
}

void PackedToI420(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
                  const uint8_t* src, int32_t srcStride, int32_t width, int32_t rows, bool uyvy) {
  (uyvy ? ToI420<true> : ToI420<false>)(y, yStride, cb, cr, cStride, src, srcStride, width, rows);
}

void PackedToI422(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
                  const uint8_t* src, int32_t srcStride, int32_t width, int32_t rows, bool uyvy) {
  (uyvy ? ToI422<true> : ToI422<false>)(y, yStride, cb, cr, cStride, src, srcStride, width, rows);
}

// RGBA to 4:2:0 in 16-bit lanes with plain (not widening) multiplications, as the plain loop
// computes modulo 2^16. The structure load splits 16 pixels' channels into registers; each
// register's bytes are then taken as the low (even pixels) and high (odd pixels) bytes of 16-bit
// lanes, so that no widening is needed, and results are joined the same way. (RGBA to and from
// 4:4:4 keep the plain loops, which the compiler turns into the same kind of 16-bit NEON code:
// measured, hand-written versions were no faster.)
LUMORA_ALWAYS_INLINE uint16x8_t Even(uint8x16_t v) {
  return vandq_u16(vreinterpretq_u16_u8(v), vdupq_n_u16(0x00FF));
}
LUMORA_ALWAYS_INLINE uint16x8_t Odd(uint8x16_t v) { return vshrq_n_u16(vreinterpretq_u16_u8(v), 8); }
// The bytes of even and odd lanes (each 0..255) in pixel order.
LUMORA_ALWAYS_INLINE uint8x16_t Join(uint16x8_t even, uint16x8_t odd) {
  return vreinterpretq_u8_u16(vorrq_u16(even, vshlq_n_u16(odd, 8)));
}

// Y, Cb and Cr (before the shift by 8) of eight pixels.
struct Sums {
  uint16x8_t y, cb, cr;
};
LUMORA_ALWAYS_INLINE Sums ToSums(uint16x8_t r, uint16x8_t g, uint16x8_t b) {
  Sums s;
  s.y = vmlaq_u16(vmlaq_u16(vmulq_u16(r, vdupq_n_u16(77)), g, vdupq_n_u16(150)), b,
                  vdupq_n_u16(29));
  const uint16x8_t half = vdupq_n_u16(32768);
  s.cb = vmlsq_u16(vmlsq_u16(vmlaq_u16(half, b, vdupq_n_u16(128)), r, vdupq_n_u16(43)), g,
                   vdupq_n_u16(85));
  s.cr = vmlsq_u16(vmlsq_u16(vmlaq_u16(half, r, vdupq_n_u16(128)), g, vdupq_n_u16(107)), b,
                   vdupq_n_u16(21));
  return s;
}

// The values (0..255 in 16-bit lanes) of the even and odd pixels of 16.
struct Values {
  uint16x8_t y[2], cb[2], cr[2];
};
LUMORA_ALWAYS_INLINE Values Convert16(const uint8_t* p) {
  const uint8x16x4_t px = vld4q_u8(p);
  Values v;
  for (int k = 0; k < 2; ++k) {
    const Sums s = k == 0 ? ToSums(Even(px.val[0]), Even(px.val[1]), Even(px.val[2]))
                          : ToSums(Odd(px.val[0]), Odd(px.val[1]), Odd(px.val[2]));
    v.y[k] = vshrq_n_u16(s.y, 8);
    v.cb[k] = vshrq_n_u16(s.cb, 8);
    v.cr[k] = vshrq_n_u16(s.cr, 8);
  }
  return v;
}

// The even and odd pixels of a row are the two pixels of each block: the block's four values
// are the sums of both rows' even and odd lanes.
void RGBAToI420(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
                const uint8_t* rgba, int32_t rgbaStride, int32_t cols, int32_t rows) {
  const int32_t wide = cols > 0 ? cols / 8 * 8 : 0;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* p0 = rgba + ptrdiff_t{2 * r} * rgbaStride;
    const uint8_t* p1 = p0 + rgbaStride;
    uint8_t* y0 = y + ptrdiff_t{2 * r} * yStride;
    uint8_t* y1 = y0 + yStride;
    uint8_t* dcb = cb + ptrdiff_t{r} * cStride;
    uint8_t* dcr = cr + ptrdiff_t{r} * cStride;
    for (int32_t c = 0; c < wide; c += 8) {
      const ptrdiff_t x = 2 * ptrdiff_t{c};
      const Values a = Convert16(p0 + 4 * x), b = Convert16(p1 + 4 * x);
      vst1q_u8(y0 + x, Join(a.y[0], a.y[1]));
      vst1q_u8(y1 + x, Join(b.y[0], b.y[1]));
      const uint16x8_t sb =
          vaddq_u16(vaddq_u16(a.cb[0], a.cb[1]), vaddq_u16(b.cb[0], b.cb[1]));
      const uint16x8_t sr =
          vaddq_u16(vaddq_u16(a.cr[0], a.cr[1]), vaddq_u16(b.cr[0], b.cr[1]));
      // Cb in the low bytes and Cr in the high bytes of one register, split by one store.
      const uint8x16_t both = Join(vshrq_n_u16(sb, 2), vshrq_n_u16(sr, 2));
      const uint8x16_t split = vuzp1q_u8(both, vextq_u8(both, both, 1));
      vst1_u8(dcb + c, vget_low_u8(split));
      vst1_u8(dcr + c, vget_high_u8(split));
    }
    if (wide < cols) {
      RGBAToI420Body(y0 + 2 * wide, yStride, dcb + wide, dcr + wide, cStride, p0 + 8 * wide,
                     rgbaStride, cols - wide, 1);
    }
  }
}

}  // namespace neon
#endif

#define LUMORA_KERNEL_SET(suffix, attr, packed420, packed422, rgba444, rgba420)                \
  attr void i444ToI420_##suffix(uint8_t* a, uint8_t* b, int32_t c, const uint8_t* d,            \
                                const uint8_t* e, int32_t f, int32_t g, int32_t h) {            \
    I444ToI420Body(a, b, c, d, e, f, g, h);                                                     \
  }                                                                                             \
  attr void i422ToI420_##suffix(uint8_t* a, uint8_t* b, int32_t c, const uint8_t* d,            \
                                const uint8_t* e, int32_t f, int32_t g, int32_t h) {            \
    I422ToI420Body(a, b, c, d, e, f, g, h);                                                     \
  }                                                                                             \
  attr void i444ToRGBA_##suffix(uint8_t* a, int32_t b, const uint8_t* c, const uint8_t* d,      \
                                const uint8_t* e, int32_t f, int32_t g, int32_t h, int32_t i) { \
    I444ToRGBABody(a, b, c, d, e, f, g, h, i);                                                  \
  }                                                                                             \
  constexpr kernels::Set kSet_##suffix{#suffix,    i444ToI420_##suffix, i422ToI420_##suffix,    \
                                       rgba444,    i444ToRGBA_##suffix, packed420,              \
                                       packed422,  rgba420};

// Has the same signature as the AVX2 version so that both fit the table, and resolves the byte
// order once before the loops start.
void packedToI420_baseline(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
                           const uint8_t* src, int32_t srcStride, int32_t width, int32_t rows,
                           bool uyvy) {
  if (uyvy) {
    PackedToI420Rows<true>(y, yStride, cb, cr, cStride, src, srcStride, width, rows);
  } else {
    PackedToI420Rows<false>(y, yStride, cb, cr, cStride, src, srcStride, width, rows);
  }
}

void packedToI422_baseline(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
                           const uint8_t* src, int32_t srcStride, int32_t width, int32_t rows,
                           bool uyvy) {
  if (uyvy) {
    PackedToI422Rows<true>(y, yStride, cb, cr, cStride, src, srcStride, width, rows);
  } else {
    PackedToI422Rows<false>(y, yStride, cb, cr, cStride, src, srcStride, width, rows);
  }
}

void rgbaToI444_baseline(uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t yStride, int32_t cStride,
                         const uint8_t* rgba, int32_t rgbaStride, int32_t width, int32_t height) {
  RGBAToI444Body(y, cb, cr, yStride, cStride, rgba, rgbaStride, width, height);
}

void rgbaToI420_baseline(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
                         const uint8_t* rgba, int32_t rgbaStride, int32_t cols, int32_t rows) {
  RGBAToI420Body(y, yStride, cb, cr, cStride, rgba, rgbaStride, cols, rows);
}

LUMORA_KERNEL_SET(baseline, , packedToI420_baseline, packedToI422_baseline, rgbaToI444_baseline,
                  rgbaToI420_baseline)
#if LUMORA_CPU_X86
// The interleaved loops and RGBA to YCbCr have one vector build, with AVX2, which every AVX-512
// processor has (the AVX-512 set is used only where AVX2 is there too).
LUMORA_KERNEL_SET(avx2, LUMORA_TARGET_AVX2, packed_avx2::PackedToI420, packed_avx2::PackedToI422,
                  rgba_avx2::ToI444, rgba_avx2::ToI420)
LUMORA_KERNEL_SET(avx512, LUMORA_TARGET_AVX512DQ, packed_avx2::PackedToI420,
                  packed_avx2::PackedToI422, rgba_avx2::ToI444, rgba_avx2::ToI420)
#endif
#if LUMORA_CPU_NEON
constexpr kernels::Set kSet_neon{"neon",
                                 neon::I444ToI420,
                                 neon::I422ToI420,
                                 rgbaToI444_baseline,
                                 i444ToRGBA_baseline,
                                 neon::PackedToI420,
                                 neon::PackedToI422,
                                 neon::RGBAToI420};
#endif

std::vector<kernels::Set> DetectSets() {
  std::vector<kernels::Set> sets{kSet_baseline};
#if LUMORA_CPU_X86
  if (base::CpuHasAVX2()) sets.push_back(kSet_avx2);
  if (base::CpuHasAVX2() && base::CpuHasAVX512DQ()) sets.push_back(kSet_avx512);
#endif
#if LUMORA_CPU_NEON
  sets.push_back(kSet_neon);
#endif
  return sets;
}

const std::vector<kernels::Set>& Sets() {
  // Detection runs once, on first use. Initialisation of a local static is thread-safe, so kernels
  // may be called first from several threads.
  static const std::vector<kernels::Set> sets = DetectSets();
  return sets;
}

const kernels::Set& Best() {
  // The reference stays valid because the list is static and const, so its elements do not move.
  static const kernels::Set& best = Sets().back();
  return best;
}

}  // namespace

// Exposes each usable set, baseline first, so that builds can be run side by side and compared.
// The span views the static list and needs no owner.
std::span<const kernels::Set> kernels::Available() { return Sets(); }

// Like the other public functions below, this forwards its arguments unchanged to the selected
// set. cols and rows are the size of the destination planes, half the source in each direction.
void i444ToI420(uint8_t* dstCb, uint8_t* dstCr, int32_t dstStride, const uint8_t* cb,
                const uint8_t* cr, int32_t stride, int32_t cols, int32_t rows) {
  Best().i444ToI420(dstCb, dstCr, dstStride, cb, cr, stride, cols, rows);
}

// Here cols is the width of source and destination alike, and rows is the destination height.
void i422ToI420(uint8_t* dstCb, uint8_t* dstCr, int32_t dstStride, const uint8_t* cb,
                const uint8_t* cr, int32_t stride, int32_t cols, int32_t rows) {
  Best().i422ToI420(dstCb, dstCr, dstStride, cb, cr, stride, cols, rows);
}

// Chroma is written at full resolution, so all three planes need width samples in each of height
// rows.
void rgbaToI444(uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t yStride, int32_t cStride,
                const uint8_t* rgba, int32_t rgbaStride, int32_t width, int32_t height) {
  Best().rgbaToI444(y, cb, cr, yStride, cStride, rgba, rgbaStride, width, height);
}

void i444ToRGBA(uint8_t* rgba, int32_t rgbaStride, const uint8_t* y, const uint8_t* cb,
                const uint8_t* cr, int32_t yStride, int32_t cStride, int32_t width,
                int32_t height) {
  Best().i444ToRGBA(rgba, rgbaStride, y, cb, cr, yStride, cStride, width, height);
}

void rgbaToI420(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
                const uint8_t* rgba, int32_t rgbaStride, int32_t cols, int32_t rows) {
  Best().rgbaToI420(y, yStride, cb, cr, cStride, rgba, rgbaStride, cols, rows);
}

// rows counts pairs of luma rows: an image 480 rows high is converted with rows = 240.
void packedToI420(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
                  const uint8_t* src, int32_t srcStride, int32_t width, int32_t rows, bool uyvy) {
  Best().packedToI420(y, yStride, cb, cr, cStride, src, srcStride, width, rows, uyvy);
}

// rows counts single luma rows here, so the same image takes rows = 480.
void packedToI422(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
                  const uint8_t* src, int32_t srcStride, int32_t width, int32_t rows, bool uyvy) {
  Best().packedToI422(y, yStride, cb, cr, cStride, src, srcStride, width, rows, uyvy);
}

}  // namespace lumora::video
