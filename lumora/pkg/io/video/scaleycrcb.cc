// The fast scalers: nearest neighbour and box sampling as byte loops over RGBA, Gray and the
// planes of an rgbLikeYCbCr.
//
// Both loops are driven by per-axis tables built once per call: for each destination column the
// byte offset of its first source sample and the number of samples in its box (one for nearest
// neighbour and along an axis that enlarges), likewise for rows. Clipping to the pixels that the
// planes really hold happens while building the tables, so the loops themselves never check.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "lumora/base/cpu.h"
#include "lumora/base/panic.h"
#include "lumora/pkg/io/video/scale.h"
#include "lumora/pkg/io/video/scale_internal.h"

#if LUMORA_CPU_X86
#include <immintrin.h>
#endif
#if LUMORA_CPU_NEON
#include <arm_neon.h>
#endif

namespace lumora::video {

namespace internal {

Pool<std::vector<uint32_t>>& poolBoxSampleBuffer() {
  static Pool<std::vector<uint32_t>> pool;
  return pool;
}

Pool<std::vector<uint64_t>>& poolWideBoxSampleBuffer() {
  static Pool<std::vector<uint64_t>> pool;
  return pool;
}

image::Rectangle PlaneRect(std::size_t size, int stride, image::Rectangle rect, int pixelSize) {
  if (rect.Empty() || stride <= 0 || pixelSize <= 0) return {};
  const int64_t w = int64_t{rect.Max.X} - rect.Min.X;
  const int64_t h = int64_t{rect.Max.Y} - rect.Min.Y;
  const int64_t cols = std::min<int64_t>(w, stride / pixelSize);
  const auto n = static_cast<int64_t>(std::min<std::size_t>(size, INT64_MAX / 2));
  if (cols <= 0 || n < cols * pixelSize) return {};
  const int64_t rows = std::min<int64_t>(h, (n - cols * pixelSize) / stride + 1);
  return {rect.Min, {static_cast<int>(rect.Min.X + cols), static_cast<int>(rect.Min.Y + rows)}};
}

}  // namespace internal

namespace {

using image::Rectangle;

// The largest box of the packed accumulators: 257 samples of 255 sum to 65535.
constexpr int kMaxPackedCount = 257;

// floor(n / d) == (n × kRecip[d]) >> 32 for every n < 2^16 and 1 <= d <= 257: with
// kRecip[d] = ceil(2^32 / d) = (2^32 + e) / d and e < d, the error term n × e / 2^32 stays below
// 1 / d.
constexpr std::array<uint64_t, kMaxPackedCount + 1> MakeRecip() {
  std::array<uint64_t, kMaxPackedCount + 1> r{};
  for (uint64_t d = 1; d <= kMaxPackedCount; ++d) r[d] = ((uint64_t{1} << 32) + d - 1) / d;
  return r;
}
constexpr std::array<uint64_t, kMaxPackedCount + 1> kRecip = MakeRecip();

int64_t Width(const Rectangle& r) { return int64_t{r.Max.X} - r.Min.X; }
int64_t Height(const Rectangle& r) { return int64_t{r.Max.Y} - r.Min.Y; }

// a × b ÷ c for 0 <= a, b < 2^32 and c > 0: the product fits 64 unsigned bits.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b) /
                              static_cast<uint64_t>(c));
}
int64_t MulDivUp(int64_t a, int64_t b, int64_t c) {
  const uint64_t p = static_cast<uint64_t>(a) * static_cast<uint64_t>(b);
  const auto uc = static_cast<uint64_t>(c);
  return static_cast<int64_t>(p / uc + (p % uc != 0 ? 1 : 0));
}

// The source indices [first, first + len) that destination index t of dn takes from sn.
struct Run {
  int64_t first, len;
};
Run AxisRun(bool box, int64_t t, int64_t dn, int64_t sn) {
  if (!box || sn < dn) return {MulDiv(t, sn, dn), 1};
  const int64_t a = MulDivUp(t, sn, dn);
  return {a, MulDivUp(t + 1, sn, dn) - a};
}

// One axis of a call, in absolute coordinates: destination rectangle [dmin, dmin + dn) of which
// [wmin, wmax) may be written, source rectangle [smin, smin + sn) of which [rmin, rmax) holds
// samples.
struct Axis {
  int64_t dmin, dn, wmin, wmax;
  int64_t smin, sn, rmin, rmax;
};

// The destination indices (absolute) whose clipped runs are not empty, and those runs (absolute
// source indices). Runs are monotonic, so the valid indices are one interval.
struct AxisTable {
  int64_t first = 0;  // the first destination index written
  std::vector<int64_t> start;
  std::vector<int32_t> len;
  int32_t maxLen = 0;
  bool uniform = true;  // every run has the same length
};
void BuildAxis(bool box, const Axis& a, AxisTable& out) {
  out.start.clear();
  out.len.clear();
  out.maxLen = 0;
  out.uniform = true;
  for (int64_t d = a.wmin; d < a.wmax; ++d) {
    const Run r = AxisRun(box, d - a.dmin, a.dn, a.sn);
    const int64_t s0 = std::max(a.smin + r.first, a.rmin);
    const int64_t s1 = std::min(a.smin + r.first + r.len, a.rmax);
    if (s1 <= s0) {
      if (!out.start.empty()) break;  // past the end of the valid interval
      continue;
    }
    if (out.start.empty()) out.first = d;
    out.start.push_back(s0);
    if (!out.len.empty() && out.len.back() != s1 - s0) out.uniform = false;
    out.len.push_back(static_cast<int32_t>(s1 - s0));
    out.maxLen = std::max(out.maxLen, static_cast<int32_t>(s1 - s0));
  }
}

// One plane of a call: a pixel array, its stride and its rectangle.
template <typename Byte>
struct PlaneOf {
  Byte* pix;
  std::size_t size;
  int stride;
  Rectangle rect;
};
using Plane = PlaneOf<uint8_t>;
using ConstPlane = PlaneOf<const uint8_t>;

struct Tables {
  AxisTable x, y;
  std::vector<int32_t> colOff;  // byte offset of a column's first sample within a source row
  std::vector<int64_t> rowOff;  // byte offset of a row's first source row
  // The vector box loop of four channels (see BoxRows4AVX512).
  std::vector<uint16_t> sums;
  std::vector<int16_t> idx;
  std::vector<uint32_t> masks;
  std::vector<float> recip;
};
internal::Pool<Tables>& TablesPool() {
  static internal::Pool<Tables> pool;
  return pool;
}

// Copies cols pixels of kCh bytes, kStep pixels apart in the source (a whole-number ratio). The
// step is a constant, so the compiler turns the loop into vector shuffles.
template <int kCh, int kStep>
LUMORA_ALWAYS_INLINE void StepCols(uint8_t* __restrict d, const uint8_t* __restrict p, int cols) {
  for (int j = 0; j < cols; ++j) {
    for (int c = 0; c < kCh; ++c) d[kCh * j + c] = p[kCh * kStep * j + c];
  }
}

// Copies cols pixels taking source pixels 0, 1, 3, 4, 6, 7, ... (a 3:2 reduction).
template <int kCh>
LUMORA_ALWAYS_INLINE void Pattern21Cols(uint8_t* __restrict d, const uint8_t* __restrict p,
                                        int cols) {
  const int pairs = cols / 2;
  for (int k = 0; k < pairs; ++k) {
    for (int c = 0; c < kCh; ++c) {
      d[kCh * 2 * k + c] = p[kCh * 3 * k + c];
      d[kCh * (2 * k + 1) + c] = p[kCh * (3 * k + 1) + c];
    }
  }
  if (cols % 2 != 0) {
    for (int c = 0; c < kCh; ++c) d[kCh * (cols - 1) + c] = p[kCh * 3 * pairs + c];
  }
}

template <int kCh>
using StepFn = void (*)(uint8_t*, const uint8_t*, int);

template <int kCh>
void Pattern21ColsBaseline(uint8_t* d, const uint8_t* p, int cols) {
  Pattern21Cols<kCh>(d, p, cols);
}

template <int kCh, int kStep>
void StepColsBaseline(uint8_t* d, const uint8_t* p, int cols) {
  StepCols<kCh, kStep>(d, p, cols);
}
#if LUMORA_CPU_X86
// Four-byte pixels go eight at a time: output pixel o of a group comes from source pixel
// Src(o) (from the group's first), which register Src(o) / 8 of the group's source pixels holds
// at element Src(o) % 8; each register is permuted so that its pixels land where they belong,
// and blended in. (Left to the compiler, these loops moved two pixels at a time, and their
// speed swung by half with where the code happened to lie.)
template <typename Map>
struct PixelLanes {
  static constexpr int kRegs = (Map::Src(7) + 8) / 8;
  alignas(32) int32_t idx[kRegs][8] = {};
  alignas(32) int32_t take[kRegs][8] = {};
  constexpr PixelLanes() {
    for (int o = 0; o < 8; ++o) {
      idx[Map::Src(o) / 8][o] = Map::Src(o) % 8;
      take[Map::Src(o) / 8][o] = -1;
    }
  }
};

// Groups of eight pixels of 4 bytes from the `cols` outputs on, while a group's loads stay
// inside the pixels that the outputs read (Map::Src(cols - 1) and before); the pixels done.
template <typename Map>
LUMORA_TARGET_AVX2 LUMORA_ALWAYS_INLINE int PixelGroups(uint8_t* d, const uint8_t* p, int cols) {
  static constexpr PixelLanes<Map> kLanes;
  int j = 0;
  // Group j starts at source pixel Map::Src(j) and loads 8 × kRegs pixels from there.
  for (; j + 8 <= cols && Map::Src(j) + 8 * kLanes.kRegs <= Map::Src(cols - 1) + 1; j += 8) {
    const uint8_t* s = p + 4 * Map::Src(j);
    __m256i out = _mm256_setzero_si256();
    for (int r = 0; r < kLanes.kRegs; ++r) {
      const __m256i v = _mm256_permutevar8x32_epi32(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32 * r)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(kLanes.idx[r])));
      out = _mm256_blendv_epi8(out, v,
                               _mm256_load_si256(reinterpret_cast<const __m256i*>(kLanes.take[r])));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * j), out);
  }
  return j;
}

template <int kStep>
struct EveryNth {
  static constexpr int Src(int o) { return kStep * o; }
};
// 0, 1, 3, 4, 6, 7, ...: a 3:2 reduction (groups start at even outputs).
struct TwoOfThree {
  static constexpr int Src(int o) { return 3 * (o / 2) + o % 2; }
};

template <int kCh, int kStep>
LUMORA_TARGET_AVX2 void StepColsAVX2(uint8_t* d, const uint8_t* p, int cols) {
  int j = 0;
  if constexpr (kCh == 4 && kStep > 1) j = PixelGroups<EveryNth<kStep>>(d, p, cols);
  StepCols<kCh, kStep>(d + kCh * j, p + kCh * kStep * j, cols - j);
}

template <int kCh>
LUMORA_TARGET_AVX2 void Pattern21ColsAVX2(uint8_t* d, const uint8_t* p, int cols) {
  int j = 0;
  if constexpr (kCh == 4) j = PixelGroups<TwoOfThree>(d, p, cols);
  Pattern21Cols<kCh>(d + kCh * j, p + kCh * TwoOfThree::Src(j), cols - j);
}
#endif

#if LUMORA_CPU_NEON
// Whole-number steps and the 3:2 pattern with the structure loads: a load of kStep-element
// structures puts every kStep-th pixel (or byte) of the group in its first register, and the
// 3:2 pattern stores the first two registers of a 3-element load interleaved. Pixels of four
// bytes move as 32-bit elements. A group runs only while its loads stay inside the pixels that
// the outputs read.
template <int kCh>
struct NeonLanes;
template <>
struct NeonLanes<1> {
  static constexpr int kGroup = 16;  // outputs of one register
  using V = uint8x16_t;
  static V Step(const uint8_t* p, std::integral_constant<int, 2>) { return vld2q_u8(p).val[0]; }
  static V Step(const uint8_t* p, std::integral_constant<int, 3>) { return vld3q_u8(p).val[0]; }
  static V Step(const uint8_t* p, std::integral_constant<int, 4>) { return vld4q_u8(p).val[0]; }
  static void Store(uint8_t* d, V v) { vst1q_u8(d, v); }
  static void Pattern21(uint8_t* d, const uint8_t* p) {
    const uint8x16x3_t v = vld3q_u8(p);
    vst2q_u8(d, (uint8x16x2_t{{v.val[0], v.val[1]}}));
  }
};
template <>
struct NeonLanes<4> {
  static constexpr int kGroup = 4;
  using V = uint32x4_t;
  static const uint32_t* W(const uint8_t* p) { return reinterpret_cast<const uint32_t*>(p); }
  static V Step(const uint8_t* p, std::integral_constant<int, 2>) { return vld2q_u32(W(p)).val[0]; }
  static V Step(const uint8_t* p, std::integral_constant<int, 3>) { return vld3q_u32(W(p)).val[0]; }
  static V Step(const uint8_t* p, std::integral_constant<int, 4>) { return vld4q_u32(W(p)).val[0]; }
  static void Store(uint8_t* d, V v) { vst1q_u8(d, vreinterpretq_u8_u32(v)); }
  static void Pattern21(uint8_t* d, const uint8_t* p) {
    const uint32x4x3_t v = vld3q_u32(W(p));
    vst2q_u32(reinterpret_cast<uint32_t*>(d), (uint32x4x2_t{{v.val[0], v.val[1]}}));
  }
};

template <int kCh, int kStep>
void StepColsNEON(uint8_t* d, const uint8_t* p, int cols) {
  int j = 0;
  if constexpr (kStep > 1) {
    using L = NeonLanes<kCh>;
    constexpr int g = L::kGroup;
    // The group from output j loads source pixels kStep j .. kStep (j + g) - 1.
    for (; j + g <= cols && kStep * (j + g) <= kStep * (cols - 1) + 1; j += g) {
      L::Store(d + kCh * j, L::Step(p + kCh * kStep * j, std::integral_constant<int, kStep>{}));
    }
  }
  StepCols<kCh, kStep>(d + kCh * j, p + kCh * kStep * j, cols - j);
}

template <int kCh>
void Pattern21ColsNEON(uint8_t* d, const uint8_t* p, int cols) {
  using L = NeonLanes<kCh>;
  constexpr int g = 2 * L::kGroup;  // outputs of one group, from an even output
  int j = 0;
  // The group from output j loads source pixels 3j/2 .. 3j/2 + 3g/2 - 1; the last output reads
  // source pixel 3 (cols - 1) / 2 (rounded down), or one more for an even last output's pair.
  const int lastRead = 3 * ((cols - 1) / 2) + (cols - 1) % 2;
  for (; j + g <= cols && 3 * j / 2 + 3 * g / 2 <= lastRead + 1; j += g) {
    L::Pattern21(d + kCh * j, p + kCh * (3 * j / 2));
  }
  Pattern21Cols<kCh>(d + kCh * j, p + kCh * (3 * j / 2), cols - j);
}
#endif

// The copy for a constant step of 1 to 4 pixels, or null.
template <int kCh>
StepFn<kCh> StepCopier(int32_t step) {
#if LUMORA_CPU_X86
  const bool avx2 = base::CpuHasAVX2();
#define LUMORA_STEP(k) (avx2 ? StepColsAVX2<kCh, k> : StepColsBaseline<kCh, k>)
#elif LUMORA_CPU_NEON
#define LUMORA_STEP(k) StepColsNEON<kCh, k>
#else
#define LUMORA_STEP(k) StepColsBaseline<kCh, k>
#endif
  switch (step) {
    case kCh * 1:
      return LUMORA_STEP(1);
    case kCh * 2:
      return LUMORA_STEP(2);
    case kCh * 3:
      return LUMORA_STEP(3);
    case kCh * 4:
      return LUMORA_STEP(4);
    default:
      return nullptr;
  }
#undef LUMORA_STEP
}

template <int kCh>
void NearestRows(uint8_t* dst, int64_t dstride, const uint8_t* src, const Tables& t, int ch) {
  if constexpr (kCh != 0) ch = kCh;
  const int cols = static_cast<int>(t.colOff.size());
  const int32_t* __restrict off = t.colOff.data();
  // Columns one step apart, as for a whole-number ratio, need no table.
  int32_t step = cols > 1 ? off[1] - off[0] : 0;
  for (int j = 2; j < cols && step >= 0; ++j) {
    if (off[j] - off[j - 1] != step) step = -1;
  }
  StepFn<kCh == 0 ? 1 : kCh> copier = nullptr;
  if constexpr (kCh == 1 || kCh == 4) {
    if (step >= 0) copier = StepCopier<kCh>(step);
    bool pattern21 = cols >= 2;
    for (int j = 1; j < cols && pattern21; ++j) {
      pattern21 = off[j] - off[j - 1] == (j % 2 == 1 ? kCh : 2 * kCh);
    }
    if (pattern21) {
#if LUMORA_CPU_X86
      copier = base::CpuHasAVX2() ? Pattern21ColsAVX2<kCh> : Pattern21ColsBaseline<kCh>;
#elif LUMORA_CPU_NEON
      copier = Pattern21ColsNEON<kCh>;
#else
      copier = Pattern21ColsBaseline<kCh>;
#endif
    }
  }
  for (std::size_t i = 0; i < t.rowOff.size(); ++i) {
    const uint8_t* __restrict s = src + t.rowOff[i];
    uint8_t* __restrict d = dst + static_cast<int64_t>(i) * dstride;
    if (copier != nullptr) {
      copier(d, s + off[0], cols);
      continue;
    }
    if (step >= 0 && (kCh == 4 || kCh == 1)) {
      const uint8_t* __restrict p = s + off[0];
      for (int j = 0; j < cols; ++j) std::memcpy(d + kCh * j, p + int64_t{step} * j, kCh);
      continue;
    }
    for (int j = 0; j < cols; ++j) {
      if constexpr (kCh == 4) {
        std::memcpy(d + 4 * j, s + off[j], 4);
      } else if constexpr (kCh == 1) {
        d[j] = s[off[j]];
      } else {
        std::memcpy(d + static_cast<int64_t>(ch) * j, s + off[j], static_cast<std::size_t>(ch));
      }
    }
  }
}

// Adds the packed words of a run of len source columns of kCh channels to w. Short runs, the
// usual ones, are unrolled: a loop of unknown length over so few columns runs several times
// slower. With four channels, two words are added at once as one 64-bit word: a packed word
// stays below 2^32, so no carry crosses between them.
template <int kCh, int kLen>
LUMORA_ALWAYS_INLINE void AddFixed(const uint32_t* a, uint32_t* w) {
  if constexpr (kCh == 4) {
    uint64_t lo = 0, hi = 0;
    for (int k = 0; k < kLen; ++k) {
      uint64_t x, y;
      std::memcpy(&x, a + 4 * k, 8);
      std::memcpy(&y, a + 4 * k + 2, 8);
      lo += x;
      hi += y;
    }
    uint32_t part[4];
    std::memcpy(part, &lo, 8);
    std::memcpy(part + 2, &hi, 8);
    for (int c = 0; c < 4; ++c) w[c] += part[c];
  } else {
    for (int k = 0; k < kLen; ++k) {
      for (int c = 0; c < kCh; ++c) w[c] += a[k * kCh + c];
    }
  }
}
template <int kCh>
LUMORA_ALWAYS_INLINE void AddRun(const uint32_t* a, int32_t len, uint32_t* w) {
  switch (len) {
    case 1:
      return AddFixed<kCh, 1>(a, w);
    case 2:
      return AddFixed<kCh, 2>(a, w);
    case 3:
      return AddFixed<kCh, 3>(a, w);
    case 4:
      return AddFixed<kCh, 4>(a, w);
    default:
      for (int32_t k = 0; k + 4 <= len; k += 4) AddFixed<kCh, 4>(a + k * kCh, w);
      for (int32_t k = len & ~3; k < len; ++k) AddFixed<kCh, 1>(a + k * kCh, w);
  }
}

// Adds kRows source rows, sample by sample, to the packed words of their columns: each word
// gets the samples' sum and their count, kRows << 16, in one addition (or is set to them, for the
// first rows of a box).
template <int kRows, bool kFirst>
LUMORA_ALWAYS_INLINE void AddRows(uint32_t* __restrict words, const uint8_t* row, int64_t stride,
                                  int64_t m) {
  const uint8_t* __restrict s0 = row;
  const uint8_t* __restrict s1 = row + (kRows > 1 ? stride : 0);
  const uint8_t* __restrict s2 = row + (kRows > 2 ? 2 * stride : 0);
  const uint8_t* __restrict s3 = row + (kRows > 3 ? 3 * stride : 0);
  for (int64_t k = 0; k < m; ++k) {
    uint32_t v = s0[k];
    if constexpr (kRows > 1) v += s1[k];
    if constexpr (kRows > 2) v += s2[k];
    if constexpr (kRows > 3) v += s3[k];
    v += uint32_t{kRows} << 16;
    if constexpr (kFirst) {
      words[k] = v;
    } else {
      words[k] += v;
    }
  }
}

LUMORA_ALWAYS_INLINE uint8_t Average(uint32_t w) {
  return static_cast<uint8_t>((uint64_t{w & 0xFFFF} * kRecip[w >> 16]) >> 32);
}

#if LUMORA_CPU_NEON
// floor(n × rc / 2^32) of four 16-bit sums n (the low halves of packed words), as Average and
// the loops below compute it, with 64-bit products.
LUMORA_ALWAYS_INLINE uint32x4_t DivideNEON(uint32x4_t words, uint32x2_t rc) {
  const uint32x4_t n = vandq_u32(words, vdupq_n_u32(0xFFFF));
  return vcombine_u32(vshrn_n_u64(vmull_u32(vget_low_u32(n), rc), 32),
                      vshrn_n_u64(vmull_high_u32(n, vcombine_u32(rc, rc)), 32));
}

// Sixteen quotients (each below 256) as bytes.
LUMORA_ALWAYS_INLINE uint8x16_t BytesNEON(uint32x4_t a, uint32x4_t b, uint32x4_t c, uint32x4_t d) {
  return vcombine_u8(vmovn_u16(vcombine_u16(vmovn_u32(a), vmovn_u32(b))),
                     vmovn_u16(vcombine_u16(vmovn_u32(c), vmovn_u32(d))));
}

// The packed words of the boxes of kStep adjacent samples added: four boxes of one channel, or
// with four channels the four channels of one box. The low halves do not carry into the counts:
// a box's sum stays below 2^16.
template <int kCh, int kStep>
LUMORA_ALWAYS_INLINE uint32x4_t StepSumNEON(const uint32_t* w) {
  if constexpr (kCh == 1) {
    if constexpr (kStep == 2) {
      const uint32x4x2_t v = vld2q_u32(w);
      return vaddq_u32(v.val[0], v.val[1]);
    } else if constexpr (kStep == 3) {
      const uint32x4x3_t v = vld3q_u32(w);
      return vaddq_u32(vaddq_u32(v.val[0], v.val[1]), v.val[2]);
    } else {
      const uint32x4x4_t v = vld4q_u32(w);
      return vaddq_u32(vaddq_u32(v.val[0], v.val[1]), vaddq_u32(v.val[2], v.val[3]));
    }
  } else {
    uint32x4_t s = vld1q_u32(w);
    for (int k = 1; k < kStep; ++k) s = vaddq_u32(s, vld1q_u32(w + 4 * k));
    return s;
  }
}
#endif

// d[j] = the average of the kStep packed words from kStep * j on, every box having the count
// whose reciprocal is rc.
template <int kCh, int kStep>
LUMORA_ALWAYS_INLINE void StepAverages(uint8_t* __restrict d, const uint32_t* __restrict words,
                                       int cols, uint64_t rc) {
  int j0 = 0;
#if LUMORA_CPU_NEON
  // Sixteen values per step: sixteen samples, or four pixels.
  if constexpr (kCh == 1 || kCh == 4) {
    constexpr int kPer = 16 / kCh, kWords = 4 / kCh;  // outputs per step, per sum
    const uint32x2_t r = vdup_n_u32(static_cast<uint32_t>(rc));
    if (rc >> 32 == 0) {
      for (; j0 + kPer <= cols; j0 += kPer) {
        const uint32_t* w = words + kCh * kStep * j0;
        const int at = kCh * kStep * kWords;  // words of one sum's outputs
        vst1q_u8(d + kCh * j0, BytesNEON(DivideNEON(StepSumNEON<kCh, kStep>(w), r),
                                         DivideNEON(StepSumNEON<kCh, kStep>(w + at), r),
                                         DivideNEON(StepSumNEON<kCh, kStep>(w + 2 * at), r),
                                         DivideNEON(StepSumNEON<kCh, kStep>(w + 3 * at), r)));
      }
    }
  }
#endif
  for (int j = j0; j < cols; ++j) {
    for (int c = 0; c < kCh; ++c) {
      uint32_t sum = 0;
      for (int k = 0; k < kStep; ++k) sum += words[kCh * (kStep * j + k) + c] & 0xFFFF;
      d[kCh * j + c] = static_cast<uint8_t>((sum * rc) >> 32);
    }
  }
}

// The same for boxes of 2 and 1 columns in turn, with the reciprocals of their two counts.
template <int kCh>
LUMORA_ALWAYS_INLINE void Pattern21Averages(uint8_t* __restrict d, const uint32_t* __restrict words,
                                            int cols, uint64_t r2, uint64_t r1) {
  const int pairs = cols / 2;
  int k0 = 0;
#if LUMORA_CPU_NEON
  // Boxes of one sample (r1 = 2^32, from one source row) are their sums.
  const bool unit = r1 == uint64_t{1} << 32;
  if (r2 >> 32 == 0 && (unit || r1 >> 32 == 0)) {
    const uint32x2_t q2 = vdup_n_u32(static_cast<uint32_t>(r2));
    const uint32x2_t q1 = vdup_n_u32(static_cast<uint32_t>(r1));
    auto ones = [&](uint32x4_t w) {
      return unit ? vandq_u32(w, vdupq_n_u32(0xFFFF)) : DivideNEON(w, q1);
    };
    if constexpr (kCh == 1) {
      // Four pairs of boxes per step, the two kinds of box interleaved when stored.
      for (; k0 + 16 <= pairs; k0 += 16) {
        uint32x4_t two[4], one[4];
        for (int g = 0; g < 4; ++g) {
          const uint32x4x3_t v = vld3q_u32(words + 3 * (k0 + 4 * g));
          two[g] = DivideNEON(vaddq_u32(v.val[0], v.val[1]), q2);
          one[g] = ones(v.val[2]);
        }
        vst2q_u8(d + 2 * k0, (uint8x16x2_t{{BytesNEON(two[0], two[1], two[2], two[3]),
                                             BytesNEON(one[0], one[1], one[2], one[3])}}));
      }
    } else if constexpr (kCh == 4) {
      // Two pairs of boxes (four pixels) per step.
      for (; k0 + 2 <= pairs; k0 += 2) {
        const uint32_t* w = words + 12 * k0;
        vst1q_u8(d + 8 * k0,
                 BytesNEON(DivideNEON(vaddq_u32(vld1q_u32(w), vld1q_u32(w + 4)), q2),
                           ones(vld1q_u32(w + 8)),
                           DivideNEON(vaddq_u32(vld1q_u32(w + 12), vld1q_u32(w + 16)), q2),
                           ones(vld1q_u32(w + 20))));
      }
    }
  }
#endif
  for (int k = k0; k < pairs; ++k) {
    for (int c = 0; c < kCh; ++c) {
      const uint32_t two =
          (words[kCh * 3 * k + c] & 0xFFFF) + (words[kCh * (3 * k + 1) + c] & 0xFFFF);
      const uint32_t one = words[kCh * (3 * k + 2) + c] & 0xFFFF;
      d[kCh * 2 * k + c] = static_cast<uint8_t>((two * r2) >> 32);
      d[kCh * (2 * k + 1) + c] = static_cast<uint8_t>((one * r1) >> 32);
    }
  }
  if (cols % 2 != 0) {
    for (int c = 0; c < kCh; ++c) {
      const uint32_t two =
          (words[kCh * 3 * pairs + c] & 0xFFFF) + (words[kCh * (3 * pairs + 1) + c] & 0xFFFF);
      d[kCh * (cols - 1) + c] = static_cast<uint8_t>((two * r2) >> 32);
    }
  }
}

// Sums and counts in one word per sample. For each destination row, every source sample of the
// rows of its box is added, with its count, to the word of its column; the words of each box's
// columns are then added together, sums and counts at once, and each sum is divided by its
// count.
template <int kCh>
LUMORA_ALWAYS_INLINE void BoxRowsPackedBody(uint8_t* dst, int64_t dstride, const uint8_t* src,
                                            int64_t sstride, const Tables& t, int ch,
                                            uint32_t* acc) {
  if constexpr (kCh != 0) ch = kCh;
  const int cols = static_cast<int>(t.colOff.size());
  const int32_t base = t.colOff.front();
  const int64_t m = t.colOff.back() + int64_t{t.x.len.back()} * ch - base;
  const int64_t n = int64_t{cols} * ch;
  uint32_t* __restrict words = acc;
  uint32_t* __restrict boxes = acc + m;
  const int32_t* __restrict colOff = t.colOff.data();
  const int32_t* __restrict colLen = t.x.len.data();
  bool pattern21 = false;
  int32_t step = 0;  // 2 to 4: every box that many adjacent columns, boxes side by side
  if constexpr (kCh == 1 || kCh == 4) {
    pattern21 = cols >= 2;
    for (int j = 0; j < cols && pattern21; ++j) {
      pattern21 = colLen[j] == (j % 2 == 0 ? 2 : 1) &&
                  colOff[j] - base == kCh * (3 * (j / 2) + 2 * (j % 2));
    }
    step = colLen[0] >= 2 && colLen[0] <= 4 ? colLen[0] : 0;
    for (int j = 0; j < cols && step != 0; ++j) {
      if (colLen[j] != step || colOff[j] - base != kCh * step * j) step = 0;
    }
  }
  for (std::size_t i = 0; i < t.rowOff.size(); ++i) {
    const uint8_t* row = src + t.rowOff[i] + base;
    for (int32_t r = 0; r < t.y.len[i];) {
      const int32_t n = std::min(t.y.len[i] - r, 4);
      const bool first = r == 0;
      switch (n) {
        case 1:
          first ? AddRows<1, true>(words, row, sstride, m)
                : AddRows<1, false>(words, row, sstride, m);
          break;
        case 2:
          first ? AddRows<2, true>(words, row, sstride, m)
                : AddRows<2, false>(words, row, sstride, m);
          break;
        case 3:
          first ? AddRows<3, true>(words, row, sstride, m)
                : AddRows<3, false>(words, row, sstride, m);
          break;
        default:
          first ? AddRows<4, true>(words, row, sstride, m)
                : AddRows<4, false>(words, row, sstride, m);
          break;
      }
      r += n;
      row += n * sstride;
    }
    uint8_t* __restrict d = dst + static_cast<int64_t>(i) * dstride;
    if (pattern21) {
      // Boxes of 2 and 1 columns in turn (a 3:2 reduction): constant strides, so the sums and
      // the averages become vector code. Within a row every box of one width has one count.
      const uint32_t rows = words[0] >> 16;
      Pattern21Averages<kCh>(d, words, cols, kRecip[2 * rows], kRecip[rows]);
      continue;
    }
    if (step != 0) {
      // Boxes of `step` columns side by side: constant strides, as above.
      const uint64_t rc = kRecip[(words[0] >> 16) * step];
      switch (step) {
        case 2:
          StepAverages<kCh, 2>(d, words, cols, rc);
          break;
        case 3:
          StepAverages<kCh, 3>(d, words, cols, rc);
          break;
        default:
          StepAverages<kCh, 4>(d, words, cols, rc);
          break;
      }
      continue;
    }
    // The packed word of every destination sample of the row, then the averages.
    for (int j = 0; j < cols; ++j) {
      const uint32_t* __restrict a = words + (colOff[j] - base);
      uint32_t* __restrict w = boxes + static_cast<std::size_t>(j) * ch;
      if constexpr (kCh != 0) {
        for (int c = 0; c < kCh; ++c) w[c] = 0;
        AddRun<kCh>(a, colLen[j], w);
      } else {
        for (int c = 0; c < ch; ++c) {
          w[c] = 0;
          for (int32_t k = 0; k < colLen[j]; ++k) w[c] += a[k * ch + c];
        }
      }
    }
    if (t.x.uniform) {
      // One count for the whole row (never 0: no run is empty).
      const uint64_t rc = kRecip[boxes[0] >> 16];
      for (int64_t k = 0; k < n; ++k) d[k] = static_cast<uint8_t>(((boxes[k] & 0xFFFF) * rc) >> 32);
    } else {
      for (int64_t k = 0; k < n; ++k) d[k] = Average(boxes[k]);
    }
  }
}

using BoxFn = void (*)(uint8_t*, int64_t, const uint8_t*, int64_t, const Tables&, int, uint32_t*);

template <int kCh>
void BoxRowsPackedBaseline(uint8_t* dst, int64_t dstride, const uint8_t* src, int64_t sstride,
                           const Tables& t, int ch, uint32_t* acc) {
  BoxRowsPackedBody<kCh>(dst, dstride, src, sstride, t, ch, acc);
}
#if LUMORA_CPU_X86
template <int kCh>
LUMORA_TARGET_AVX2 void BoxRowsPackedAVX2(uint8_t* dst, int64_t dstride, const uint8_t* src,
                                          int64_t sstride, const Tables& t, int ch, uint32_t* acc) {
  BoxRowsPackedBody<kCh>(dst, dstride, src, sstride, t, ch, acc);
}
#endif

template <int kCh>
BoxFn BoxRowsPacked() {
#if LUMORA_CPU_X86
  if (base::CpuHasAVX2()) return BoxRowsPackedAVX2<kCh>;
#endif
  return BoxRowsPackedBaseline<kCh>;
}

// Four channels with 16-bit sums (a box holds at most 257 samples, so its sum fits): for each
// destination row the source rows of its box are added column by column into sums[], and each
// group of four destination pixels gathers its boxes' columns from the 64 sums that start at
// its first box, by permutation, one column of each box per step. A sum n over d samples
// becomes trunc((n + 0.5) × (1 / colLen × 1 / rowLen)) in single precision: the three roundings
// stay below 2^-21 of (n + 0.5) / d, well inside the 0.5 / d that separates it from an
// integer, so this is floor(n / d) exactly.
//
// Tables (built by BoxTables4): per group g and column step q < x.maxLen, idx[(g × maxLen + q) ×
// 32 ...] the positions within the 64 sums (in the even 16-bit words; odd words weigh nothing)
// and masks[g × maxLen + q] the words in use; recip[16 g ...] 1 / colLen per value.
//
// False (nothing built) when some group's boxes do not fit in 64 sums.
bool BoxTables4(Tables& t) {
  const std::size_t cols = t.colOff.size(), groups = cols / 4;
  const std::size_t len = static_cast<std::size_t>(t.x.maxLen);
  const int32_t base0 = t.colOff.front();
  t.idx.assign(groups * len * 32, 0);
  t.masks.assign(groups * len, 0);
  t.recip.assign(groups * 16, 0.0f);
  for (std::size_t g = 0; g < groups; ++g) {
    const int32_t base = t.colOff[4 * g] - base0;
    for (std::size_t v = 0; v < 16; ++v) {
      const std::size_t j = 4 * g + v / 4;
      const int32_t c = static_cast<int32_t>(v % 4);
      t.recip[16 * g + v] = 1.0f / static_cast<float>(t.x.len[j]);
      for (std::size_t q = 0; q < static_cast<std::size_t>(t.x.len[j]); ++q) {
        const int32_t at = t.colOff[j] - base0 - base + 4 * static_cast<int32_t>(q) + c;
        if (at < 0 || at >= 64) return false;
        t.idx[(g * len + q) * 32 + 2 * v] = static_cast<int16_t>(at);
        t.masks[g * len + q] |= uint32_t{1} << (2 * v);
      }
    }
  }
  return true;
}

#if LUMORA_CPU_X86
LUMORA_TARGET_AVX512 LUMORA_ALWAYS_INLINE __m512i BoxGroup4(const uint16_t* sums, const Tables& t,
                                                            std::size_t g, __m512 rowRecip) {
  const std::size_t len = static_cast<std::size_t>(t.x.maxLen);
  const uint16_t* w = sums + (t.colOff[4 * g] - t.colOff.front());
  const __m512i lo = _mm512_loadu_si512(w), hi = _mm512_loadu_si512(w + 32);
  __m512i n = _mm512_setzero_si512();
  for (std::size_t q = 0; q < len; ++q) {
    const std::size_t k = g * len + q;
    n = _mm512_add_epi32(
        n, _mm512_maskz_permutex2var_epi16(t.masks[k], lo, _mm512_loadu_si512(&t.idx[k * 32]), hi));
  }
  const __m512 r = _mm512_mul_ps(_mm512_loadu_ps(&t.recip[16 * g]), rowRecip);
  // (The zero-masking forms: GCC 12 warns of the plain ones' undefined source operand.)
  const __mmask16 all = 0xFFFF;
  const __m512 f =
      _mm512_mul_ps(_mm512_add_ps(_mm512_maskz_cvtepi32_ps(all, n), _mm512_set1_ps(0.5f)), r);
  return _mm512_maskz_cvttps_epi32(all, f);
}

LUMORA_TARGET_AVX512 void BoxRows4AVX512(uint8_t* dst, int64_t dstride, const uint8_t* src,
                                         int64_t sstride, Tables& t) {
  const std::size_t cols = t.colOff.size(), groups = cols / 4;
  const int32_t base0 = t.colOff.front();
  const int64_t m = t.colOff.back() + int64_t{t.x.len.back()} * 4 - base0;
  const int64_t vm = m / 32 * 32;
  uint16_t* sums = t.sums.data();
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  for (std::size_t i = 0; i < t.rowOff.size(); ++i) {
    const uint8_t* row = src + t.rowOff[i] + base0;
    const int32_t rows = t.y.len[i];
    // The next box's rows are fetched ahead, a cache line at each step.
    const std::size_t next = std::min(i + 1, t.rowOff.size() - 1);
    const uint8_t* ahead = src + t.rowOff[next] + base0;
    const int32_t aheadRows = i + 1 < t.rowOff.size() ? t.y.len[next] : 0;
    for (int64_t k = 0; k < vm; k += 32) {
      if (k % 64 == 0) {
        for (int32_t r = 0; r < aheadRows; ++r) {
          _mm_prefetch(reinterpret_cast<const char*>(ahead + r * sstride + k), _MM_HINT_T0);
        }
      }
      __m512i a =
          _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k)));
      for (int32_t r = 1; r < rows; ++r) {
        a = _mm512_add_epi16(a, _mm512_cvtepu8_epi16(_mm256_loadu_si256(
                                    reinterpret_cast<const __m256i*>(row + r * sstride + k))));
      }
      _mm512_storeu_si512(sums + k, a);
    }
    for (int64_t k = vm; k < m; ++k) {
      uint32_t a = 0;
      for (int32_t r = 0; r < rows; ++r) a += row[r * sstride + k];
      sums[k] = static_cast<uint16_t>(a);
    }
    uint8_t* d = dst + static_cast<int64_t>(i) * dstride;
    const __m512 rowRecip = _mm512_set1_ps(1.0f / static_cast<float>(rows));
    std::size_t g = 0;
    for (; g + 4 <= groups; g += 4) {
      const __m512i p = _mm512_packus_epi16(
          _mm512_packs_epi32(BoxGroup4(sums, t, g, rowRecip), BoxGroup4(sums, t, g + 1, rowRecip)),
          _mm512_packs_epi32(BoxGroup4(sums, t, g + 2, rowRecip),
                             BoxGroup4(sums, t, g + 3, rowRecip)));
      _mm512_storeu_si512(d + 16 * g, _mm512_maskz_permutexvar_epi32(__mmask16{0xFFFF}, order, p));
    }
    for (; g < groups; ++g) {
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(d + 16 * g),
          _mm512_maskz_cvtepi32_epi8(__mmask16{0xFFFF}, BoxGroup4(sums, t, g, rowRecip)));
    }
    for (std::size_t j = 4 * groups; j < cols; ++j) {
      const uint16_t* w = sums + (t.colOff[j] - base0);
      const uint32_t count = static_cast<uint32_t>(t.x.len[j] * rows);
      for (int c = 0; c < 4; ++c) {
        uint32_t n = 0;
        for (int32_t q = 0; q < t.x.len[j]; ++q) n += w[4 * q + c];
        d[4 * j + c] = static_cast<uint8_t>(n / count);
      }
    }
  }
}
#endif

// Boxes of more than 257 samples: 64-bit sums, counts from the run lengths.
void BoxRowsWide(uint8_t* dst, int64_t dstride, const uint8_t* src, int64_t sstride,
                 const Tables& t, int ch, uint64_t* acc) {
  const int cols = static_cast<int>(t.colOff.size());
  const std::size_t n = static_cast<std::size_t>(cols) * ch;
  for (std::size_t i = 0; i < t.rowOff.size(); ++i) {
    std::fill(acc, acc + n, uint64_t{0});
    const uint8_t* row = src + t.rowOff[i];
    for (int32_t r = 0; r < t.y.len[i]; ++r, row += sstride) {
      for (int j = 0; j < cols; ++j) {
        const uint8_t* s = row + t.colOff[j];
        uint64_t* a = acc + static_cast<std::size_t>(j) * ch;
        for (int32_t k = 0; k < t.x.len[j]; ++k) {
          for (int c = 0; c < ch; ++c) a[c] += s[static_cast<int64_t>(k) * ch + c];
        }
      }
    }
    uint8_t* d = dst + static_cast<int64_t>(i) * dstride;
    for (int j = 0; j < cols; ++j) {
      const uint64_t count = uint64_t(t.x.len[j]) * uint64_t(t.y.len[i]);
      for (int c = 0; c < ch; ++c) {
        const std::size_t k = static_cast<std::size_t>(j) * ch + c;
        d[k] = static_cast<uint8_t>(acc[k] / count);
      }
    }
  }
}

// Scales the part of src's rectangle sr into dst's rectangle dr, writing only what dst's array
// holds and reading only what src's array holds.
// `own` is the caller's accumulator array, or null to borrow one from the pool.
void ScalePlane(bool box, int ch, const Plane& dst, Rectangle dr, const ConstPlane& src,
                Rectangle sr, std::vector<uint32_t>* own = nullptr) {
  if (dr.Empty() || sr.Empty()) return;
  const Rectangle w = dr.Intersect(internal::PlaneRect(dst.size, dst.stride, dst.rect, ch));
  const Rectangle r = sr.Intersect(internal::PlaneRect(src.size, src.stride, src.rect, ch));
  if (w.Empty() || r.Empty()) return;

  auto lease = TablesPool().Get();
  Tables& t = *lease;
  BuildAxis(box, {dr.Min.X, Width(dr), w.Min.X, w.Max.X, sr.Min.X, Width(sr), r.Min.X, r.Max.X},
            t.x);
  BuildAxis(box, {dr.Min.Y, Height(dr), w.Min.Y, w.Max.Y, sr.Min.Y, Height(sr), r.Min.Y, r.Max.Y},
            t.y);
  if (t.x.start.empty() || t.y.start.empty()) return;
  t.colOff.resize(t.x.start.size());
  for (std::size_t j = 0; j < t.colOff.size(); ++j) {
    t.colOff[j] = static_cast<int32_t>((t.x.start[j] - src.rect.Min.X) * ch);
  }
  t.rowOff.resize(t.y.start.size());
  for (std::size_t i = 0; i < t.rowOff.size(); ++i) {
    t.rowOff[i] = (t.y.start[i] - src.rect.Min.Y) * src.stride;
  }
  uint8_t* d =
      dst.pix + (t.y.first - dst.rect.Min.Y) * dst.stride + (t.x.first - dst.rect.Min.X) * ch;

  if (!box || (t.x.maxLen == 1 && t.y.maxLen == 1)) {
    switch (ch) {
      case 1:
        return NearestRows<1>(d, dst.stride, src.pix, t, ch);
      case 4:
        return NearestRows<4>(d, dst.stride, src.pix, t, ch);
      default:
        return NearestRows<0>(d, dst.stride, src.pix, t, ch);
    }
  }
  const std::size_t n = t.colOff.size() * static_cast<std::size_t>(ch);
#if LUMORA_CPU_X86
  if (ch == 4 && int64_t{t.x.maxLen} * t.y.maxLen <= kMaxPackedCount && t.colOff.size() >= 4 &&
      base::CpuHasAVX512() && BoxTables4(t)) {
    // The sums of a row and 64 more that the last group may load.
    const auto m =
        static_cast<std::size_t>(t.colOff.back() + int64_t{t.x.len.back()} * 4 - t.colOff.front());
    if (t.sums.size() < m + 64) t.sums.assign(m + 64, 0);
    return BoxRows4AVX512(d, dst.stride, src.pix, src.stride, t);
  }
#endif
  if (int64_t{t.x.maxLen} * t.y.maxLen <= kMaxPackedCount) {
    // One word per source byte of a row, from the first box to the last, then one per
    // destination sample of the row.
    const auto m =
        static_cast<std::size_t>(t.colOff.back() + int64_t{t.x.len.back()} * ch - t.colOff.front());
    auto run = [&](std::vector<uint32_t>& acc) {
      if (acc.size() < m + n) acc = std::vector<uint32_t>(m + n);
      switch (ch) {
        case 1:
          return BoxRowsPacked<1>()(d, dst.stride, src.pix, src.stride, t, ch, acc.data());
        case 4:
          return BoxRowsPacked<4>()(d, dst.stride, src.pix, src.stride, t, ch, acc.data());
        default:
          return BoxRowsPacked<0>()(d, dst.stride, src.pix, src.stride, t, ch, acc.data());
      }
    };
    if (own != nullptr) return run(*own);
    auto lease = internal::poolBoxSampleBuffer().Get();
    return run(*lease);
  }
  auto acc = internal::poolWideBoxSampleBuffer().Get();
  if (acc->size() < n) *acc = std::vector<uint64_t>(n);
  BoxRowsWide(d, dst.stride, src.pix, src.stride, t, ch, acc->data());
}

// Gives img a pixel array of at least Stride × its height, keeping the bytes it had.
template <typename P>
void Grow(P& img) {
  const int64_t need = int64_t{img.Stride} * Height(img.Rect);
  if (img.Stride <= 0 || need <= static_cast<int64_t>(img.Pix.size()) || need > INT_MAX) return;
  image::Bytes b = image::MakeBytes(static_cast<std::size_t>(need));
  std::copy(img.Pix.begin(), img.Pix.end(), b.span.begin());
  img.Pix = b.span;
  img.Owner = std::move(b.owner);
}

template <typename P>
Plane DstPlane(P& img) {
  Grow(img);
  return {img.Pix.data(), img.Pix.size(), img.Stride, img.Rect};
}
template <typename P>
ConstPlane SrcPlane(const P& img) {
  return {img.Pix.data(), img.Pix.size(), img.Stride, img.Rect};
}

[[noreturn]] void Mismatch(std::string_view who, const image::Image& dst, const image::Image& src) {
  Panic(fmt::format("video: {}: destination of kind {} for a source of kind {}", who,
                    image::KindName(dst.kind()), image::KindName(src.kind())));
}

void ScaleFast(bool box, std::string_view who, image::Drawable& dst, Rectangle dr,
               const image::Image& src, Rectangle sr) {
  switch (src.kind()) {
    case image::Kind::RGBA:
      if (dst.kind() != image::Kind::RGBA) Mismatch(who, dst, src);
      return ScalePlane(box, 4, DstPlane(static_cast<image::RGBA&>(dst)), dr,
                        SrcPlane(static_cast<const image::RGBA&>(src)), sr);
    case image::Kind::Gray:
      if (dst.kind() != image::Kind::Gray) Mismatch(who, dst, src);
      return ScalePlane(box, 1, DstPlane(static_cast<image::Gray&>(dst)), dr,
                        SrcPlane(static_cast<const image::Gray&>(src)), sr);
    case image::Kind::Other:
      if (const auto* s = dynamic_cast<const rgbLikeYCbCr*>(&src)) {
        auto* d = dynamic_cast<rgbLikeYCbCr*>(&dst);
        if (d == nullptr) Mismatch(who, dst, src);
        ScalePlane(box, 1, DstPlane(d->y), dr, SrcPlane(s->y), sr);
        ScalePlane(box, 1, DstPlane(d->cb), d->cb.Rect, SrcPlane(s->cb), s->cb.Rect);
        ScalePlane(box, 1, DstPlane(d->cr), d->cr.Rect, SrcPlane(s->cr), s->cr.Rect);
        return;
      }
      break;
    default:
      break;
  }
  Panic("unimplemented");
}

// Full tables over raw planes, for the public byte loops.
void RawLoop(bool box, uint8_t* dst, const uint8_t* src, int32_t ch, int32_t dw, int32_t dh,
             int32_t dstride, int32_t sw, int32_t sh, int32_t sstride, std::vector<uint32_t>* acc) {
  if (ch <= 0 || dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  const Rectangle dr = image::Rect(0, 0, dw, dh);
  const Rectangle sr = image::Rect(0, 0, sw, sh);
  // The spans are as long as the rectangles need at these strides.
  const std::size_t dn = static_cast<std::size_t>(dh - 1) * dstride + std::size_t(dw) * ch;
  const std::size_t sn = static_cast<std::size_t>(sh - 1) * sstride + std::size_t(sw) * ch;
  ScalePlane(box, ch, {dst, dn, dstride, dr}, dr, {src, sn, sstride, sr}, sr, acc);
}

constinit const FastNearestNeighbor kFastNearestNeighbor;
constinit const FastBoxSampling kFastBoxSampling;

}  // namespace

constinit const Scaler& ScalerFastNearestNeighbor = kFastNearestNeighbor;
constinit const Scaler& ScalerFastBoxSampling = kFastBoxSampling;

void FastNearestNeighbor::Scale(image::Drawable& dst, Rectangle dr, const image::Image& src,
                                Rectangle sr, Op, const Options*) const {
  ScaleFast(false, "FastNearestNeighbor", dst, dr, src, sr);
}

void FastBoxSampling::Scale(image::Drawable& dst, Rectangle dr, const image::Image& src,
                            Rectangle sr, Op op, const Options* opts) const {
  if (Width(sr) < Width(dr) && Height(sr) < Height(dr)) {
    return kFastNearestNeighbor.Scale(dst, dr, src, sr, op, opts);
  }
  ScaleFast(true, "FastBoxSampling", dst, dr, src, sr);
}

void fastNearestNeighbor(uint8_t* dst, const uint8_t* src, int32_t channels, int32_t dw, int32_t dh,
                         int32_t dstride, int32_t sw, int32_t sh, int32_t sstride) {
  RawLoop(false, dst, src, channels, dw, dh, dstride, sw, sh, sstride, nullptr);
}

void fastBoxSampling(uint8_t* dst, const uint8_t* src, int32_t channels, int32_t dw, int32_t dh,
                     int32_t dstride, int32_t sw, int32_t sh, int32_t sstride,
                     std::vector<uint32_t>& acc) {
  RawLoop(true, dst, src, channels, dw, dh, dstride, sw, sh, sstride, &acc);
}

rgbLikeYCbCr::rgbLikeYCbCr(const image::YCbCr& img) {
  const Rectangle c = image::ChromaRect(img.Rect, img.SubsampleRatio);
  y.Pix = img.Y;
  y.Stride = img.YStride;
  y.Rect = img.Rect;
  y.Owner = img.Owner;
  cb.Pix = img.Cb;
  cb.Stride = img.CStride;
  cb.Rect = c;
  cb.Owner = img.Owner;
  cr.Pix = img.Cr;
  cr.Stride = img.CStride;
  cr.Rect = c;
  cr.Owner = img.Owner;
}

image::Color64 rgbLikeYCbCr::At(int x, int yy) const {
  if (!y.Rect.Contains({x, yy})) return {};
  auto wide = [](const uint8_t* p) { return static_cast<uint16_t>(p != nullptr ? *p * 0x101 : 0); };
  const uint8_t* pcb = cb.PixelAt(x, yy);
  return {wide(y.PixelAt(x, yy)), wide(pcb), pcb != nullptr ? wide(cr.PixelAt(x, yy)) : uint16_t{0},
          0xFFFF};
}

void rgbLikeYCbCr::Set(int x, int yy, image::Color64 c) {
  if (!y.Rect.Contains({x, yy})) return;
  if (uint8_t* p = y.PixelAt(x, yy)) *p = static_cast<uint8_t>(c.R >> 8);
  if (uint8_t* p = cb.PixelAt(x, yy)) {
    *p = static_cast<uint8_t>(c.G >> 8);
    if (uint8_t* q = cr.PixelAt(x, yy)) *q = static_cast<uint8_t>(c.B >> 8);
  }
}

}  // namespace lumora::video
