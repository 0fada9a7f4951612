/*
 * Converts pixels between RGBA, planar and interleaved YCbCr layouts, choosing the fastest build
 * the processor supports. The loop bodies are forced inline into one wrapper per instruction set,
 * and the wrappers are gathered in tables of function pointers. The first call of a public
 * function detects the processor and picks a table; later calls go straight through it. Every
 * build has to give the same bytes, so the choice affects speed alone. Sizes and strides are used
 * as passed, and the caller must supply planes large enough for them.
 */
#include "lumora/pkg/io/video/kernels.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <vector>

#include "lumora/base/cpu.h"

#if LUMORA_CPU_X86
#include <immintrin.h>
#endif

// Each loop body below is written once and compiled into one function per instruction set
// (plain, AVX2, AVX-512). The bodies keep the arithmetic in 16-bit lanes where that is exact, so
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
      // Centred chroma lies within -128..127, the range on which the 16-bit products below depend.
      const int16_t u = static_cast<int16_t>(pcb[x] - 128);
      const int16_t v = static_cast<int16_t>(pcr[x] - 128);
      // 103 * v stays within 13184 in magnitude, whereas 359 * v could reach 45952 and overflow
      // the lane. The shift rounds down for negative values too, as the floor in the formula
      // requires.
      const int16_t tr = static_cast<int16_t>(static_cast<int16_t>(103 * v) >> 8);
      // Its extremes are about 20535 either way, again inside 16 bits. The -256v part is applied
      // as a plain -v when the channel is put together.
      const int16_t tg = static_cast<int16_t>(static_cast<int16_t>(73 * v - 88 * u) >> 8);
      const int16_t tb = static_cast<int16_t>(static_cast<int16_t>(198 * u) >> 8);
      // For Y = 100, Cb = 128, Cr = 200, v is 72 and tr is 7416 >> 8 = 28, so red is 100 + 72 + 28
      // = 200. The unsplit form agrees: (25600 + 359 * 72) >> 8 = 200. Before clamping the sum can
      // run from -180 to 433.
      const uint16_t r = Clamp255(static_cast<int16_t>(l + v + tr));
      const uint16_t g = Clamp255(static_cast<int16_t>(l - v + tg));
      const uint16_t b = Clamp255(static_cast<int16_t>(l + u + tb));
      // Red and green form the first two bytes, blue and an alpha of 255 the last two.
      StorePixel16(p + 4 * ptrdiff_t{x}, static_cast<uint16_t>(r | g << 8),
                   static_cast<uint16_t>(b | 0xFF00));
    }
  }
}

// Defines the four planar kernels for one instruction set, plus the table that lists them. attr is
// placed on each wrapper, and the bodies inlined into it are compiled for that target. The
// interleaved kernels are passed in, because they have a hand-written vector version instead of a
// shared body. The initialisers are positional, so they must follow the field order of
// kernels::Set; suffix, as a string, comes first.
#define LUMORA_KERNEL_SET(suffix, attr, packed420, packed422)                                   \
  attr void i444ToI420_##suffix(uint8_t* a, uint8_t* b, int32_t c, const uint8_t* d,            \
                                const uint8_t* e, int32_t f, int32_t g, int32_t h) {            \
    I444ToI420Body(a, b, c, d, e, f, g, h);                                                     \
  }                                                                                             \
  attr void i422ToI420_##suffix(uint8_t* a, uint8_t* b, int32_t c, const uint8_t* d,            \
                                const uint8_t* e, int32_t f, int32_t g, int32_t h) {            \
    I422ToI420Body(a, b, c, d, e, f, g, h);                                                     \
  }                                                                                             \
  attr void rgbaToI444_##suffix(uint8_t* a, uint8_t* b, uint8_t* c, int32_t d, int32_t e,       \
                                const uint8_t* f, int32_t g, int32_t h, int32_t i) {            \
    RGBAToI444Body(a, b, c, d, e, f, g, h, i);                                                  \
  }                                                                                             \
  attr void i444ToRGBA_##suffix(uint8_t* a, int32_t b, const uint8_t* c, const uint8_t* d,      \
                                const uint8_t* e, int32_t f, int32_t g, int32_t h, int32_t i) { \
    I444ToRGBABody(a, b, c, d, e, f, g, h, i);                                                  \
  }                                                                                             \
  constexpr kernels::Set kSet_##suffix{#suffix,                                                 \
                                       i444ToI420_##suffix,                                     \
                                       i422ToI420_##suffix,                                     \
                                       rgbaToI444_##suffix,                                     \
                                       i444ToRGBA_##suffix,                                     \
                                       packed420,                                               \
                                       packed422};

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

// The attribute argument is left empty, so these wrappers are built for the default target of the
// compilation.
LUMORA_KERNEL_SET(baseline, , packedToI420_baseline, packedToI422_baseline)
#if LUMORA_CPU_X86
// The interleaved loops have one vector build, with AVX2, which every AVX-512 processor has (the
// AVX-512 set is used only where AVX2 is there too).
LUMORA_KERNEL_SET(avx2, LUMORA_TARGET_AVX2, packed_avx2::PackedToI420, packed_avx2::PackedToI422)
LUMORA_KERNEL_SET(avx512, LUMORA_TARGET_AVX512DQ, packed_avx2::PackedToI420,
                  packed_avx2::PackedToI422)
#endif

std::vector<kernels::Set> DetectSets() {
  // The order counts: sets go from least to most capable, and Best takes the last. The baseline
  // needs no check, so the list is not empty on any processor.
  std::vector<kernels::Set> sets{kSet_baseline};
#if LUMORA_CPU_X86
  // A set is listed only after its processor check, since calling its functions without the
  // instructions would fault.
  if (base::CpuHasAVX2()) sets.push_back(kSet_avx2);
  if (base::CpuHasAVX2() && base::CpuHasAVX512DQ()) sets.push_back(kSet_avx512);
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
