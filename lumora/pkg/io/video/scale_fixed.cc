// The row loops of the fixed-point resampling (see scale_internal.h): a plain build, AVX2 and
// AVX-512 ones on x86 and a NEON one on arm64. All arithmetic is on integers whose ranges the weights' bound keeps inside their words, so
// the order of the additions does not matter and every build gives the same bytes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lumora/base/cpu.h"
#include "lumora/pkg/io/video/scale_internal.h"

#if LUMORA_CPU_X86
#include <immintrin.h>
#endif
#if LUMORA_CPU_NEON
#include <arm_neon.h>
#endif

namespace lumora::video::internal {
namespace {

// A horizontal sum (257 v / 256 in units of 2^-20) as a byte: floor((257 v + 0.5) / 256),
// clamped.
LUMORA_ALWAYS_INLINE uint8_t ToByte(int32_t s) {
  return static_cast<uint8_t>(std::clamp((s + (1 << 11)) >> 20, 0, 255));
}

// The bound on the weights keeps vertical results inside 16 bits; beyond it they saturate, as the
// vector packing does.
LUMORA_ALWAYS_INLINE int16_t Saturate16(int32_t v) {
  return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

// Columns [x0, x1) of the vertical loop, one by one.
LUMORA_ALWAYS_INLINE void VerticalColumns(int16_t* out, const uint8_t* const* rows,
                                          const int16_t* w, int32_t taps, int32_t x0, int32_t x1) {
  for (int32_t x = x0; x < x1; ++x) {
    int32_t s = 0;
    for (int32_t q = 0; q < taps; ++q) s += int32_t{w[q]} * rows[q][x];
    out[x] = Saturate16((s + 128) >> 8);
  }
}

void VerticalPlain(int16_t* out, const uint8_t* const* rows, const int16_t* w, int32_t taps,
                   int32_t n) {
  VerticalColumns(out, rows, w, taps, 0, n);
}

using VerticalFn = void (*)(int16_t*, const uint8_t* const*, const int16_t*, int32_t, int32_t);
// A vector loop over the columns of up to eight taps, as kPairs pairs of rows r[2p], r[2p + 1]
// with the weight pair wp[p] (w0 | w1 << 16), for a multiple of its step of columns.
using PairsFn = void (*)(int16_t*, const uint8_t* const*, const int32_t*, int32_t);

// The vertical loop of up to eight taps through a vector build: the taps paired up (an odd last
// tap with weight 0, the missing rows repeating the last one), pairs[number of pairs - 1] over
// the columns that fill its steps, and `rest` over the others.
void VerticalUpTo8(int16_t* out, const uint8_t* const* rows, const int16_t* w, int32_t taps,
                   int32_t n, int32_t step, const PairsFn (&pairs)[4], VerticalFn rest) {
  const uint8_t* r[8];
  int32_t wp[4];
  for (int32_t q = 0; q < 8; ++q) r[q] = rows[std::min(q, taps - 1)];
  for (int32_t q = 0; q < 8; q += 2) {
    const uint32_t w0 = q < taps ? static_cast<uint16_t>(w[q]) : 0u;
    const uint32_t w1 = q + 1 < taps ? static_cast<uint16_t>(w[q + 1]) : 0u;
    wp[q / 2] = static_cast<int32_t>(w0 | w1 << 16);
  }
  const int32_t vn = n / step * step;
  pairs[(taps + 1) / 2 - 1](out, r, wp, vn);
  if (vn < n) {
    const uint8_t* tail[8];
    for (int32_t q = 0; q < taps; ++q) tail[q] = rows[q] + vn;
    rest(out + vn, tail, w, taps, n - vn);
  }
}

LUMORA_ALWAYS_INLINE uint8_t Horizontal1At(const int16_t* in, const FixedAxis& h, std::size_t j) {
  const int16_t* w = h.w.data() + j * static_cast<std::size_t>(h.taps);
  const int16_t* p = in + h.first[j];
  int32_t s = 0;
  for (int32_t q = 0; q < h.taps; ++q) s += int32_t{w[q]} * p[q];
  return ToByte(s);
}

void Horizontal1Plain(uint8_t* d, const int16_t* in, const FixedAxis& h) {
  for (std::size_t j = 0; j < h.first.size(); ++j) d[j] = Horizontal1At(in, h, j);
}

LUMORA_ALWAYS_INLINE void Horizontal4At(uint8_t* d, const int16_t* in, const FixedAxis& h,
                                        std::size_t j) {
  const int16_t* w = h.w.data() + j * static_cast<std::size_t>(h.taps);
  const int16_t* p = in + std::ptrdiff_t{h.first[j]} * 4;
  int32_t s[4] = {0, 0, 0, 0};
  for (int32_t q = 0; q < h.taps; ++q) {
    for (int c = 0; c < 4; ++c) s[c] += int32_t{w[q]} * p[4 * q + c];
  }
  const uint8_t a = ToByte(s[3]);
  for (int c = 0; c < 3; ++c) d[c] = std::min(ToByte(s[c]), a);
  d[3] = a;
}

void Horizontal4Plain(uint8_t* d, const int16_t* in, const FixedAxis& h, const int16_t*) {
  for (std::size_t j = 0; j < h.first.size(); ++j) Horizontal4At(d + 4 * j, in, h, j);
}

#if LUMORA_CPU_X86

LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE __m256i Load2x128(const void* lo, const void* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(lo))),
      _mm_loadu_si128(static_cast<const __m128i*>(hi)), 1);
}

// (s + 2^11) >> 20 in each lane.
LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE __m256i Finish(__m256i s) {
  return _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(1 << 11)), 20);
}

// Two taps at a time: the bytes of rows q and q + 1 interleaved as 16-bit pairs, multiplied by
// the pair (w[q], w[q + 1]) and added in one instruction. An odd last tap pairs with weight 0.
// The rows are taken two by two across the whole width, adding into 32-bit sums that stay in the
// first-level cache, so that each pass streams two rows.
// Up to eight taps: kPairs pairs of rows, the sums in registers.
template <int kPairs>
LUMORA_TARGET_AVX2 void VerticalPairsAVX2(int16_t* out, const uint8_t* const* r, const int32_t* pw,
                                          int32_t n) {
  __m256i wp[kPairs];
  for (int p = 0; p < kPairs; ++p) wp[p] = _mm256_set1_epi32(pw[p]);
  const __m256i round = _mm256_set1_epi32(128);
  for (int32_t x = 0; x < n; x += 16) {
    __m256i lo = round, hi = round;
    for (int p = 0; p < kPairs; ++p) {
      const __m256i va =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r[2 * p] + x)));
      const __m256i vb =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r[2 * p + 1] + x)));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), wp[p]));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), wp[p]));
    }
    // unpacklo/hi and packs both work within 128-bit lanes, so the order comes back.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_packs_epi32(_mm256_srai_epi32(lo, 8), _mm256_srai_epi32(hi, 8)));
  }
}

LUMORA_TARGET_AVX2 void VerticalAVX2(int16_t* out, const uint8_t* const* rows, const int16_t* w,
                                     int32_t taps, int32_t n) {
  if (taps <= 8) {
    static constexpr PairsFn kPairs[4] = {VerticalPairsAVX2<1>, VerticalPairsAVX2<2>,
                                          VerticalPairsAVX2<3>, VerticalPairsAVX2<4>};
    return VerticalUpTo8(out, rows, w, taps, n, 16, kPairs, VerticalPlain);
  }
  constexpr int32_t kBlock = 1024;  // sums of one block: 4 KB
  alignas(32) int32_t acc[kBlock];
  for (int32_t x0 = 0; x0 < n; x0 += kBlock) {
    const int32_t m = std::min(kBlock, n - x0);
    const int32_t vm = m / 16 * 16;
    for (int32_t q = 0; q < taps; q += 2) {
      const bool pair = q + 1 < taps;
      const uint8_t* a = rows[q] + x0;
      const uint8_t* b = pair ? rows[q + 1] + x0 : a;
      const uint32_t w1 = pair ? static_cast<uint16_t>(w[q + 1]) : 0u;
      const __m256i wp =
          _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(w[q]) | w1 << 16));
      for (int32_t x = 0; x < vm; x += 16) {
        const __m256i va =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x)));
        const __m256i vb =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)));
        // Sums in the order of unpacklo/hi: columns 0-3, 8-11 and then 4-7, 12-15.
        __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), wp);
        __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), wp);
        __m256i* p = reinterpret_cast<__m256i*>(acc + x);
        if (q != 0) {
          lo = _mm256_add_epi32(lo, _mm256_load_si256(p));
          hi = _mm256_add_epi32(hi, _mm256_load_si256(p + 1));
        }
        _mm256_store_si256(p, lo);
        _mm256_store_si256(p + 1, hi);
      }
    }
    const __m256i r = _mm256_set1_epi32(128);
    for (int32_t x = 0; x < vm; x += 16) {
      const __m256i* p = reinterpret_cast<const __m256i*>(acc + x);
      const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_load_si256(p), r), 8);
      const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_load_si256(p + 1), r), 8);
      // unpacklo/hi and packs both work within 128-bit lanes, so the order comes back.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x0 + x), _mm256_packs_epi32(lo, hi));
    }
    VerticalColumns(out, rows, w, taps, x0 + vm, x0 + m);
  }
}

// Four taps: four destination samples' taps (64 bits each) in one register, multiplied by their
// weights as they lie in h.w, pairs added by one horizontal addition for eight samples.
LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE __m256i Taps4(const int16_t* in, const int32_t* first,
                                                      const int16_t* w, std::size_t j) {
  const __m128i a =
      _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + first[j])),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + first[j + 1])));
  const __m128i b =
      _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + first[j + 2])),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + first[j + 3])));
  const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
  return _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 4 * j)));
}

LUMORA_TARGET_AVX2 void Horizontal1QuadAVX2(uint8_t* d, const int16_t* in, const FixedAxis& h) {
  const std::size_t n = h.first.size();
  const int32_t* first = h.first.data();
  const int16_t* w = h.w.data();
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i s = _mm256_permutevar8x32_epi32(
        _mm256_hadd_epi32(Taps4(in, first, w, j), Taps4(in, first, w, j + 4)), order);
    const __m256i t = Finish(s);
    const __m128i p16 = _mm_packs_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + j), _mm_packus_epi16(p16, p16));
  }
  for (; j < n; ++j) d[j] = Horizontal1At(in, h, j);
}

// An arithmetic right shift of every lane (the zero-masking form: GCC 12 warns of the plain
// one's undefined source operand; so for the other zero-masked forms below).
LUMORA_TARGET_AVX512 LUMORA_ALWAYS_INLINE __m512i Srai512(__m512i v, unsigned int k) {
  return _mm512_maskz_srai_epi32(__mmask16{0xFFFF}, v, k);
}

// The vertical loop with 512-bit registers: 32 columns per step, as VerticalAVX2 does 16.
template <int kPairs>
LUMORA_TARGET_AVX512 void VerticalPairsAVX512(int16_t* out, const uint8_t* const* r,
                                              const int32_t* pw, int32_t n) {
  __m512i wp[kPairs];
  for (int p = 0; p < kPairs; ++p) wp[p] = _mm512_set1_epi32(pw[p]);
  const __m512i round = _mm512_set1_epi32(128);
  for (int32_t x = 0; x < n; x += 32) {
    __m512i lo = round, hi = round;
    for (int p = 0; p < kPairs; ++p) {
      const __m512i va =
          _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[2 * p] + x)));
      const __m512i vb = _mm512_cvtepu8_epi16(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[2 * p + 1] + x)));
      lo = _mm512_add_epi32(lo, _mm512_madd_epi16(_mm512_unpacklo_epi16(va, vb), wp[p]));
      hi = _mm512_add_epi32(hi, _mm512_madd_epi16(_mm512_unpackhi_epi16(va, vb), wp[p]));
    }
    _mm512_storeu_si512(out + x, _mm512_packs_epi32(Srai512(lo, 8), Srai512(hi, 8)));
  }
}

LUMORA_TARGET_AVX512 void VerticalAVX512(int16_t* out, const uint8_t* const* rows, const int16_t* w,
                                         int32_t taps, int32_t n) {
  if (taps > 8) return VerticalAVX2(out, rows, w, taps, n);
  static constexpr PairsFn kPairs[4] = {VerticalPairsAVX512<1>, VerticalPairsAVX512<2>,
                                        VerticalPairsAVX512<3>, VerticalPairsAVX512<4>};
  VerticalUpTo8(out, rows, w, taps, n, 32, kPairs, VerticalAVX2);
}

// Eight destination samples at a time, eight taps per step: each sample's taps and weights as
// eight 16-bit pairs, multiplied and added into four sums, which three horizontal additions
// bring together.
LUMORA_TARGET_AVX2 void Horizontal1AVX2(uint8_t* d, const int16_t* in, const FixedAxis& h) {
  const std::size_t n = h.first.size();
  const std::size_t taps = static_cast<std::size_t>(h.taps);
  if (taps == 4) return Horizontal1QuadAVX2(d, in, h);
  if (taps % 8 != 0) return Horizontal1Plain(d, in, h);
  const int32_t* first = h.first.data();
  const int16_t* w = h.w.data();
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256i m[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
    for (std::size_t c = 0; c < taps; c += 8) {
      for (int k = 0; k < 4; ++k) {
        const std::size_t a = j + 2 * k, b = a + 1;
        const __m256i v = Load2x128(in + first[a] + c, in + first[b] + c);
        const __m256i wt = Load2x128(w + a * taps + c, w + b * taps + c);
        m[k] = _mm256_add_epi32(m[k], _mm256_madd_epi16(v, wt));
      }
    }
    const __m256i s = _mm256_permutevar8x32_epi32(
        _mm256_hadd_epi32(_mm256_hadd_epi32(m[0], m[1]), _mm256_hadd_epi32(m[2], m[3])), order);
    const __m256i t = Finish(s);
    const __m128i p16 = _mm_packs_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + j), _mm_packus_epi16(p16, p16));
  }
  for (; j < n; ++j) d[j] = Horizontal1At(in, h, j);
}

// Four destination pixels at a time, two taps per step: the two pixels of a tap pair turned into
// channel pairs (r0 r1 g0 g1 b0 b1 a0 a1) and multiplied by their weights repeated per channel.
LUMORA_TARGET_AVX2 void Horizontal4AVX2(uint8_t* d, const int16_t* in, const FixedAxis& h,
                                        const int16_t* wide) {
  const std::size_t n = h.first.size();
  const std::size_t pairs = static_cast<std::size_t>(h.taps) / 2;
  if (h.taps % 2 != 0) return Horizontal4Plain(d, in, h, wide);
  const int32_t* first = h.first.data();
  const __m256i toPairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0,
                                           1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m128i alpha = _mm_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15);
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    // a holds pixels j and j + 2, b pixels j + 1 and j + 3, so that packing gives them in order.
    __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
    for (std::size_t p = 0; p < pairs; ++p) {
      const std::ptrdiff_t q = static_cast<std::ptrdiff_t>(2 * p);
      const __m256i va = _mm256_shuffle_epi8(
          Load2x128(in + (first[j] + q) * 4, in + (first[j + 2] + q) * 4), toPairs);
      const __m256i vb = _mm256_shuffle_epi8(
          Load2x128(in + (first[j + 1] + q) * 4, in + (first[j + 3] + q) * 4), toPairs);
      const __m256i wa = Load2x128(wide + (j * pairs + p) * 8, wide + ((j + 2) * pairs + p) * 8);
      const __m256i wb =
          Load2x128(wide + ((j + 1) * pairs + p) * 8, wide + ((j + 3) * pairs + p) * 8);
      a = _mm256_add_epi32(a, _mm256_madd_epi16(va, wa));
      b = _mm256_add_epi32(b, _mm256_madd_epi16(vb, wb));
    }
    // Lanes: (j, j + 1) and (j + 2, j + 3) as 16 bits, then bytes.
    const __m256i p16 = _mm256_packs_epi32(Finish(a), Finish(b));
    const __m256i p8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(p16, p16), 0x08);
    const __m128i px = _mm256_castsi256_si128(p8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * j),
                     _mm_min_epu8(px, _mm_shuffle_epi8(px, alpha)));
  }
  for (; j < n; ++j) Horizontal4At(d + 4 * j, in, h, j);
}

// Sixteen destination values at a time (16 gray samples or 4 pixels): the 64 values from the
// group's first tap in two registers, each pair of taps of the sixteen gathered from them by one
// permutation, multiplied by the pairs of weights and added; the sums shifted into their levels.
LUMORA_TARGET_AVX512 LUMORA_ALWAYS_INLINE __m512i Permuted16(const int16_t* base,
                                                             const int16_t* idx, const int16_t* pw,
                                                             std::size_t pairs) {
  const __m512i lo = _mm512_loadu_si512(base), hi = _mm512_loadu_si512(base + 32);
  __m512i s = _mm512_set1_epi32(1 << 11);
  for (std::size_t p = 0; p < pairs; ++p) {
    const __m512i v = _mm512_permutex2var_epi16(lo, _mm512_loadu_si512(idx + 32 * p), hi);
    s = _mm512_add_epi32(s, _mm512_madd_epi16(v, _mm512_loadu_si512(pw + 32 * p)));
  }
  return Srai512(s, 20);
}

// The bytes of four groups' levels, group by group, clamped to 0..255: two packings (each within
// 128-bit lanes) and one permutation of 32-bit words back into order.
LUMORA_TARGET_AVX512 LUMORA_ALWAYS_INLINE __m512i Bytes64(__m512i t0, __m512i t1, __m512i t2,
                                                          __m512i t3) {
  const __m512i p = _mm512_packus_epi16(_mm512_packs_epi32(t0, t1), _mm512_packs_epi32(t2, t3));
  // Word 4L + g of p holds values 4L .. 4L + 3 of group g; the output wants them at 4g + L.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_maskz_permutexvar_epi32(__mmask16{0xFFFF}, order, p);
}

// The bytes of one group's levels, clamped to 0..255.
LUMORA_TARGET_AVX512 LUMORA_ALWAYS_INLINE __m128i Bytes16(__m512i t) {
  const __mmask16 all = 0xFFFF;
  return _mm512_maskz_cvtusepi32_epi8(all, _mm512_maskz_max_epi32(all, t, _mm512_setzero_si512()));
}

// Colour no larger than alpha in each pixel of 4-byte pixels.
LUMORA_TARGET_AVX512 LUMORA_ALWAYS_INLINE __m512i ClampToAlpha(__m512i px) {
  const __m512i alpha = _mm512_maskz_broadcast_i32x4(
      __mmask16{0xFFFF}, _mm_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15));
  return _mm512_min_epu8(px, _mm512_shuffle_epi8(px, alpha));
}

// Groups of 16 values (16 gray samples, or 4 pixels of `ch` = 4), four at a time and then one by
// one; d receives 16 bytes per group.
template <int kCh>
LUMORA_TARGET_AVX512 LUMORA_ALWAYS_INLINE __m512i Group(const int16_t* in, const FixedAxis& h,
                                                        std::size_t g) {
  const std::size_t pairs = static_cast<std::size_t>(h.pairs), k = g * pairs * 32;
  return Permuted16(in + std::ptrdiff_t{h.first[16 / kCh * g]} * kCh, h.pidx.data() + k,
                    h.pw.data() + k, pairs);
}

template <int kCh>
LUMORA_TARGET_AVX512 LUMORA_ALWAYS_INLINE void PermutedGroups(uint8_t* d, const int16_t* in,
                                                              const FixedAxis& h,
                                                              std::size_t groups) {
  std::size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    __m512i px = Bytes64(Group<kCh>(in, h, g), Group<kCh>(in, h, g + 1), Group<kCh>(in, h, g + 2),
                         Group<kCh>(in, h, g + 3));
    if constexpr (kCh == 4) px = ClampToAlpha(px);
    _mm512_storeu_si512(d + 16 * g, px);
  }
  for (; g < groups; ++g) {
    __m128i px = Bytes16(Group<kCh>(in, h, g));
    if constexpr (kCh == 4) {
      const __m128i alpha = _mm_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15);
      px = _mm_min_epu8(px, _mm_shuffle_epi8(px, alpha));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * g), px);
  }
}

LUMORA_TARGET_AVX512 void Horizontal1AVX512(uint8_t* d, const int16_t* in, const FixedAxis& h) {
  if (h.pairs == 0) return Horizontal1AVX2(d, in, h);
  const std::size_t n = h.first.size(), groups = n / 16;
  PermutedGroups<1>(d, in, h, groups);
  for (std::size_t j = 16 * groups; j < n; ++j) d[j] = Horizontal1At(in, h, j);
}

LUMORA_TARGET_AVX512 void Horizontal4AVX512(uint8_t* d, const int16_t* in, const FixedAxis& h,
                                            const int16_t* wide) {
  if (h.pairs == 0) return Horizontal4AVX2(d, in, h, wide);
  const std::size_t n = h.first.size(), groups = n / 4;
  PermutedGroups<4>(d, in, h, groups);
  for (std::size_t j = 4 * groups; j < n; ++j) Horizontal4At(d + 4 * j, in, h, j);
}

#endif


#if LUMORA_CPU_NEON

// Sixteen columns per step, every tap multiplied into 32-bit sums that start at the rounding
// term; the saturating narrowing shift is Saturate16 of the shifted sum.
void VerticalNEON(int16_t* out, const uint8_t* const* rows, const int16_t* w, int32_t taps,
                  int32_t n) {
  const int32_t vn = n / 16 * 16;
  for (int32_t x = 0; x < vn; x += 16) {
    int32x4_t s0 = vdupq_n_s32(128), s1 = s0, s2 = s0, s3 = s0;
    for (int32_t q = 0; q < taps; ++q) {
      const uint8x16_t v = vld1q_u8(rows[q] + x);
      const int16x8_t lo = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(v)));
      const int16x8_t hi = vreinterpretq_s16_u16(vmovl_high_u8(v));
      s0 = vmlal_n_s16(s0, vget_low_s16(lo), w[q]);
      s1 = vmlal_high_n_s16(s1, lo, w[q]);
      s2 = vmlal_n_s16(s2, vget_low_s16(hi), w[q]);
      s3 = vmlal_high_n_s16(s3, hi, w[q]);
    }
    vst1q_s16(out + x, vcombine_s16(vqshrn_n_s32(s0, 8), vqshrn_n_s32(s1, 8)));
    vst1q_s16(out + x + 8, vcombine_s16(vqshrn_n_s32(s2, 8), vqshrn_n_s32(s3, 8)));
  }
  VerticalColumns(out, rows, w, taps, vn, n);
}

// ToByte of eight sums: the shift, then saturating narrowing to 16 bits and to bytes.
LUMORA_ALWAYS_INLINE uint8x8_t FinishNEON(int32x4_t lo, int32x4_t hi) {
  const int32x4_t round = vdupq_n_s32(1 << 11);
  return vqmovun_s16(vcombine_s16(vqmovn_s32(vshrq_n_s32(vaddq_s32(lo, round), 20)),
                                  vqmovn_s32(vshrq_n_s32(vaddq_s32(hi, round), 20))));
}

// Eight destination samples per step, each a dot product of its taps (eight at a time, or four
// where no sample has more live taps; the weights past the last live tap masked to 0) and their
// weights, the partial sums of each brought together by pairwise additions. The weights are
// read four or eight at a time, so the loop stops where that would pass the end of h.w; the
// samples after it go one by one.
void Horizontal1NEON(uint8_t* d, const int16_t* in, const FixedAxis& h) {
  const std::size_t n = h.first.size();
  const auto taps = static_cast<std::size_t>(h.taps);
  const auto live = static_cast<std::size_t>(h.live > 0 ? h.live : h.taps);
  if (taps == 0) return Horizontal1Plain(d, in, h);
  const std::size_t chunks = (live + 7) / 8, last = live - 8 * (chunks - 1);
  int16_t keep[8];
  for (std::size_t i = 0; i < 8; ++i) keep[i] = i < last ? int16_t{-1} : int16_t{0};
  const int16x8_t mask = vld1q_s16(keep);
  const int32_t* first = h.first.data();
  const int16_t* w = h.w.data();
  auto dot = [&](std::size_t j) {
    const int16_t* p = in + first[j];
    const int16_t* wj = w + j * taps;
    if (live <= 4) {
      return vmull_s16(vld1_s16(p), vand_s16(vld1_s16(wj), vget_low_s16(mask)));
    }
    int32x4_t s = vdupq_n_s32(0);
    for (std::size_t c = 0; c + 1 < chunks; ++c) {
      const int16x8_t iv = vld1q_s16(p + 8 * c), wv = vld1q_s16(wj + 8 * c);
      s = vmlal_high_s16(vmlal_s16(s, vget_low_s16(iv), vget_low_s16(wv)), iv, wv);
    }
    const std::size_t c = chunks - 1;
    const int16x8_t iv = vld1q_s16(p + 8 * c), wv = vandq_s16(vld1q_s16(wj + 8 * c), mask);
    return vmlal_high_s16(vmlal_s16(s, vget_low_s16(iv), vget_low_s16(wv)), iv, wv);
  };
  const std::size_t total = n * taps, reads = live <= 4 ? 4 : 8 * chunks;
  std::size_t j = 0;
  for (; j + 8 <= n && (j + 7) * taps + reads <= total; j += 8) {
    const int32x4_t lo =
        vpaddq_s32(vpaddq_s32(dot(j), dot(j + 1)), vpaddq_s32(dot(j + 2), dot(j + 3)));
    const int32x4_t hi =
        vpaddq_s32(vpaddq_s32(dot(j + 4), dot(j + 5)), vpaddq_s32(dot(j + 6), dot(j + 7)));
    vst1_u8(d + j, FinishNEON(lo, hi));
  }
  for (; j < n; ++j) d[j] = Horizontal1At(in, h, j);
}

// Two destination pixels per step: each tap's four channels multiplied by its weight into one
// register of four sums. Colour is clamped to alpha before the narrowing (min and the clamping
// to 0..255 commute): each pixel's sums against its alpha lane repeated.
void Horizontal4NEON(uint8_t* d, const int16_t* in, const FixedAxis& h, const int16_t*) {
  const std::size_t n = h.first.size();
  const auto taps = static_cast<std::size_t>(h.taps);
  const auto live = static_cast<std::size_t>(h.live > 0 ? h.live : h.taps);
  const int32_t* first = h.first.data();
  const int16_t* w = h.w.data();
  auto pixel = [&](std::size_t j) {
    const int16_t* p = in + std::ptrdiff_t{first[j]} * 4;
    const int16_t* wj = w + j * taps;
    int32x4_t s = vdupq_n_s32(1 << 11);
    for (std::size_t q = 0; q < live; ++q) s = vmlal_n_s16(s, vld1_s16(p + 4 * q), wj[q]);
    s = vshrq_n_s32(s, 20);
    return vminq_s32(s, vdupq_laneq_s32(s, 3));
  };
  std::size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    vst1_u8(d + 4 * j,
            vqmovun_s16(vcombine_s16(vqmovn_s32(pixel(j)), vqmovn_s32(pixel(j + 1)))));
  }
  for (; j < n; ++j) Horizontal4At(d + 4 * j, in, h, j);
}

#endif

std::vector<FixedRowSet> DetectSets() {
  std::vector<FixedRowSet> sets{{"plain", VerticalPlain, Horizontal1Plain, Horizontal4Plain}};
#if LUMORA_CPU_X86
  if (base::CpuHasAVX2()) sets.push_back({"avx2", VerticalAVX2, Horizontal1AVX2, Horizontal4AVX2});
  if (base::CpuHasAVX2() && base::CpuHasAVX512()) {
    sets.push_back({"avx512", VerticalAVX512, Horizontal1AVX512, Horizontal4AVX512});
  }
#endif
#if LUMORA_CPU_NEON
  sets.push_back({"neon", VerticalNEON, Horizontal1NEON, Horizontal4NEON});
#endif
  return sets;
}

}  // namespace

std::span<const FixedRowSet> FixedRowSets() {
  static const std::vector<FixedRowSet> sets = DetectSets();
  return sets;
}

void FixedPermuteTables(FixedAxis& h, int channels) {
  const std::size_t ch = static_cast<std::size_t>(channels), group = 16 / ch;
  const std::size_t n = h.first.size(), groups = n / group;
  const std::size_t taps = static_cast<std::size_t>(h.taps);
  h.pairs = 0;
  h.live = 0;
  h.pidx.clear();
  h.pw.clear();
  // The taps in use: up to the last one of weight other than 0.
  std::size_t used = 0;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t q = taps; q > used; --q) {
      if (h.w[j * taps + q - 1] != 0) {
        used = q;
        break;
      }
    }
  }
  h.live = static_cast<int32_t>(used);
  const std::size_t pairs = std::max<std::size_t>(1, (used + 1) / 2);
  std::vector<int16_t> idx(groups * pairs * 32), pw(idx.size());
  for (std::size_t g = 0; g < groups; ++g) {
    const int64_t base = h.first[group * g];
    for (std::size_t p = 0; p < pairs; ++p) {
      for (std::size_t k = 0; k < 32; ++k) {
        const std::size_t lane = k / 2, j = group * g + lane / ch, q = 2 * p + k % 2;
        const int16_t w = q < taps ? h.w[j * taps + q] : int16_t{0};
        const int64_t at =
            (h.first[j] - base + static_cast<int64_t>(q)) * static_cast<int64_t>(ch) +
            static_cast<int64_t>(lane % ch);
        if (w != 0 && (at < 0 || at >= 64)) return;
        const std::size_t e = (g * pairs + p) * 32 + k;
        idx[e] = static_cast<int16_t>(std::clamp<int64_t>(at, 0, 63));
        pw[e] = w;
      }
    }
  }
  h.pairs = static_cast<int32_t>(pairs);
  h.pidx = std::move(idx);
  h.pw = std::move(pw);
}

std::vector<int16_t> FixedWideWeights(const FixedAxis& h) {
  std::vector<int16_t> out;
  const std::size_t taps = static_cast<std::size_t>(h.taps);
  out.reserve(h.first.size() * taps * 4);
  for (std::size_t j = 0; j < h.first.size(); ++j) {
    for (std::size_t q = 0; q + 1 < taps; q += 2) {
      for (int c = 0; c < 4; ++c) {
        out.push_back(h.w[j * taps + q]);
        out.push_back(h.w[j * taps + q + 1]);
      }
    }
  }
  return out;
}

}  // namespace lumora::video::internal
