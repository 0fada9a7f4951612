// The resampling kernels: nearest neighbour, approximate bilinear, and separable kernels (tent,
// Catmull-Rom).
//
// Every kernel works in three stages: fetch source colours (16-bit premultiplied), resample, and
// composite into the destination. Fetching and storing have a general path through At and Set,
// which also applies the masks, and direct paths over the planes of the common kinds; the direct
// paths produce exactly the colours that At gives and store exactly what Set would, so the result
// does not depend on which path ran. Separable kernels resample rows first (into a ring of
// horizontally resampled rows, as many as one destination row needs) and then columns, in single
// precision; a gray source runs the same arithmetic on one channel instead of four. Gray to gray
// and RGBA to RGBA replacing the destination take a fixed-point path instead (columns first, see
// scale_internal.h), within one level of this one.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/video/scale.h"
#include "lumora/pkg/io/video/scale_internal.h"

namespace lumora::video {
namespace {

using image::Color64;
using image::Kind;
using image::Rectangle;

__extension__ using u128 = unsigned __int128;

constexpr uint32_t kMax = 0xFFFF;

int64_t Width(const Rectangle& r) { return int64_t{r.Max.X} - r.Min.X; }
int64_t Height(const Rectangle& r) { return int64_t{r.Max.Y} - r.Min.Y; }

// p composited onto q, p first scaled by the mask alpha m.
inline Color64 Compose(Color64 p, Color64 q, Op op, uint32_t m) {
  uint32_t pr = p.R, pg = p.G, pb = p.B, pa = p.A;
  if (m != kMax) {
    pr = pr * m / kMax;
    pg = pg * m / kMax;
    pb = pb * m / kMax;
    pa = pa * m / kMax;
  }
  const uint32_t k = op == Op::Over ? kMax - pa : kMax - m;
  auto mix = [k](uint32_t qc, uint32_t pc) {
    return static_cast<uint16_t>(std::min(qc * k / kMax + pc, kMax));
  };
  return {mix(q.R, pr), mix(q.G, pg), mix(q.B, pb), mix(q.A, pa)};
}

inline uint16_t Wide(uint8_t v) { return static_cast<uint16_t>(v * 0x101); }
inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// GrayColor::From.
inline uint8_t Luma(Color64 c) {
  return static_cast<uint8_t>((19595u * c.R + 38470u * c.G + 7471u * c.B + (1u << 15)) >> 24);
}

// True when every pixel of r lies inside the plane of a packed image.
template <typename P>
bool Holds(const P& img, Rectangle r) {
  return r.In(internal::PlaneRect(img.Pix.size(), img.Stride, img.Rect, P::kPixelSize));
}

struct ChromaShift {
  int x = 0, y = 0;
};
ChromaShift ShiftOf(image::YCbCrSubsampleRatio ratio) {
  switch (ratio) {
    case image::YCbCrSubsampleRatio::k422:
      return {1, 0};
    case image::YCbCrSubsampleRatio::k420:
      return {1, 1};
    case image::YCbCrSubsampleRatio::k440:
      return {0, 1};
    case image::YCbCrSubsampleRatio::k411:
      return {2, 0};
    case image::YCbCrSubsampleRatio::k410:
      return {2, 1};
    default:
      return {0, 0};
  }
}

bool Holds(const image::YCbCr& img, Rectangle r) {
  if (!r.In(internal::PlaneRect(img.Y.size(), img.YStride, img.Rect, 1))) return false;
  const Rectangle cr = image::ChromaRect(r, img.SubsampleRatio);
  const Rectangle all = image::ChromaRect(img.Rect, img.SubsampleRatio);
  return cr.In(internal::PlaneRect(img.Cb.size(), img.CStride, all, 1)) &&
         cr.In(internal::PlaneRect(img.Cr.size(), img.CStride, all, 1));
}

// Reads source colours, row by row.
class Source {
 public:
  // `need` bounds every point that Fetch will be asked for.
  Source(const image::Image& img, const Options& o, Rectangle need) : img_(img), o_(o) {
    if (o.SrcMask != nullptr || need.Empty() || !need.In(img.Bounds())) return;
    switch (img.kind()) {
      case Kind::RGBA:
        if (Holds(static_cast<const image::RGBA&>(img), need)) mode_ = Mode::RGBA;
        break;
      case Kind::NRGBA:
        if (Holds(static_cast<const image::NRGBA&>(img), need)) mode_ = Mode::NRGBA;
        break;
      case Kind::RGBA64:
        if (Holds(static_cast<const image::RGBA64&>(img), need)) mode_ = Mode::RGBA64;
        break;
      case Kind::Gray:
        if (Holds(static_cast<const image::Gray&>(img), need)) mode_ = Mode::Gray;
        break;
      case Kind::YCbCr:
        if (Holds(static_cast<const image::YCbCr&>(img), need)) mode_ = Mode::YCbCr;
        break;
      default:
        break;
    }
  }

  // True when every fetched colour is an opaque gray, (v, v, v, 0xFFFF).
  bool Gray() const { return mode_ == Mode::Gray; }

  // The colours of (x0 + i, y) for i < n as N floats each: the four components, or (N = 1, for
  // a gray source) the gray. Exactly the values of Fetch.
  template <int N>
  void FetchFloats(int y, int x0, int n, const int* xs, Color64* tmp, float* out) const {
    if (mode_ == Mode::RGBA && N == 4) {
      const auto& m = static_cast<const image::RGBA&>(img_);
      const uint8_t* p =
          m.Pix.data() + int64_t{y - m.Rect.Min.Y} * m.Stride + int64_t{x0 - m.Rect.Min.X} * 4;
      for (int i = 0; i < 4 * n; ++i) out[i] = static_cast<float>(p[i] * 0x101);
      return;
    }
    if (mode_ == Mode::Gray) {
      const auto& m = static_cast<const image::Gray&>(img_);
      const uint8_t* p = m.Pix.data() + int64_t{y - m.Rect.Min.Y} * m.Stride + (x0 - m.Rect.Min.X);
      for (int i = 0; i < n; ++i) {
        const auto v = static_cast<float>(p[i] * 0x101);
        for (int c = 0; c < N; ++c) out[N * i + c] = c == 3 ? 65535.0f : v;
      }
      return;
    }
    Fetch(y, xs, n, tmp);
    for (int i = 0; i < n; ++i) {
      if constexpr (N == 4) {
        out[4 * i] = tmp[i].R;
        out[4 * i + 1] = tmp[i].G;
        out[4 * i + 2] = tmp[i].B;
        out[4 * i + 3] = tmp[i].A;
      } else {
        out[i] = tmp[i].R;
      }
    }
  }

  // The colours of (xs[i], y) for i < n.
  void Fetch(int y, const int* xs, int n, Color64* out) const {
    switch (mode_) {
      case Mode::Generic:
        return FetchGeneric(y, xs, n, out);
      case Mode::RGBA: {
        const auto& m = static_cast<const image::RGBA&>(img_);
        const uint8_t* row = m.Pix.data() + int64_t{y - m.Rect.Min.Y} * m.Stride;
        for (int i = 0; i < n; ++i) {
          const uint8_t* p = row + int64_t{xs[i] - m.Rect.Min.X} * 4;
          out[i] = {Wide(p[0]), Wide(p[1]), Wide(p[2]), Wide(p[3])};
        }
        return;
      }
      case Mode::NRGBA: {
        const auto& m = static_cast<const image::NRGBA&>(img_);
        const uint8_t* row = m.Pix.data() + int64_t{y - m.Rect.Min.Y} * m.Stride;
        for (int i = 0; i < n; ++i) {
          const uint8_t* p = row + int64_t{xs[i] - m.Rect.Min.X} * 4;
          out[i] = image::NRGBAColor{p[0], p[1], p[2], p[3]}.ToColor64();
        }
        return;
      }
      case Mode::RGBA64: {
        const auto& m = static_cast<const image::RGBA64&>(img_);
        const uint8_t* row = m.Pix.data() + int64_t{y - m.Rect.Min.Y} * m.Stride;
        for (int i = 0; i < n; ++i) {
          const uint8_t* p = row + int64_t{xs[i] - m.Rect.Min.X} * 8;
          out[i] = {Load16(p), Load16(p + 2), Load16(p + 4), Load16(p + 6)};
        }
        return;
      }
      case Mode::Gray: {
        const auto& m = static_cast<const image::Gray&>(img_);
        const uint8_t* row = m.Pix.data() + int64_t{y - m.Rect.Min.Y} * m.Stride;
        for (int i = 0; i < n; ++i) {
          const uint16_t v = Wide(row[xs[i] - m.Rect.Min.X]);
          out[i] = {v, v, v, 0xFFFF};
        }
        return;
      }
      case Mode::YCbCr: {
        const auto& m = static_cast<const image::YCbCr&>(img_);
        const ChromaShift s = ShiftOf(m.SubsampleRatio);
        const uint8_t* ly = m.Y.data() + int64_t{y - m.Rect.Min.Y} * m.YStride;
        const int64_t crow = ((int64_t{y} >> s.y) - (int64_t{m.Rect.Min.Y} >> s.y)) * m.CStride;
        const uint8_t* cb = m.Cb.data() + crow;
        const uint8_t* cr = m.Cr.data() + crow;
        const int cx0 = m.Rect.Min.X >> s.x;
        for (int i = 0; i < n; ++i) {
          const int x = xs[i];
          const int c = (x >> s.x) - cx0;
          out[i] = image::YCbCrColor{ly[x - m.Rect.Min.X], cb[c], cr[c]}.ToColor64();
        }
        return;
      }
    }
  }

 private:
  enum class Mode { Generic, RGBA, NRGBA, RGBA64, Gray, YCbCr };

  void FetchGeneric(int y, const int* xs, int n, Color64* out) const {
    const image::Image* mask = o_.SrcMask.get();
    for (int i = 0; i < n; ++i) {
      Color64 c = img_.At(xs[i], y);
      if (mask != nullptr) {
        const uint32_t ma = mask->At(o_.SrcMaskP.X + xs[i], o_.SrcMaskP.Y + y).A;
        c = {static_cast<uint16_t>(c.R * ma / kMax), static_cast<uint16_t>(c.G * ma / kMax),
             static_cast<uint16_t>(c.B * ma / kMax), static_cast<uint16_t>(c.A * ma / kMax)};
      }
      out[i] = c;
    }
  }

  const image::Image& img_;
  const Options& o_;
  Mode mode_ = Mode::Generic;
};

// Composites rows of colours into the destination.
class Sink {
 public:
  // `region` bounds every pixel that Store will write; it lies inside the destination's bounds.
  Sink(image::Drawable& img, const Options& o, Rectangle region) : img_(img), o_(o) {
    if (o.DstMask != nullptr) return;
    switch (img.kind()) {
      case Kind::RGBA:
        if (Holds(static_cast<image::RGBA&>(img), region)) mode_ = Mode::RGBA;
        break;
      case Kind::RGBA64:
        if (Holds(static_cast<image::RGBA64&>(img), region)) mode_ = Mode::RGBA64;
        break;
      case Kind::Gray:
        if (Holds(static_cast<image::Gray&>(img), region)) mode_ = Mode::Gray;
        break;
      default:
        break;
    }
  }

  // Composites row[i] at (x0 + i, y) for i < n.
  void Store(int y, int x0, int n, const Color64* row, Op op) const {
    switch (mode_) {
      case Mode::Generic:
        return StoreGeneric(y, x0, n, row, op);
      case Mode::RGBA: {
        auto& m = static_cast<image::RGBA&>(img_);
        uint8_t* d =
            m.Pix.data() + int64_t{y - m.Rect.Min.Y} * m.Stride + int64_t{x0 - m.Rect.Min.X} * 4;
        for (int i = 0; i < n; ++i, d += 4) {
          Color64 c = row[i];
          if (op == Op::Over)
            c = Compose(c, {Wide(d[0]), Wide(d[1]), Wide(d[2]), Wide(d[3])}, op, kMax);
          d[0] = static_cast<uint8_t>(c.R >> 8);
          d[1] = static_cast<uint8_t>(c.G >> 8);
          d[2] = static_cast<uint8_t>(c.B >> 8);
          d[3] = static_cast<uint8_t>(c.A >> 8);
        }
        return;
      }
      case Mode::RGBA64: {
        auto& m = static_cast<image::RGBA64&>(img_);
        uint8_t* d =
            m.Pix.data() + int64_t{y - m.Rect.Min.Y} * m.Stride + int64_t{x0 - m.Rect.Min.X} * 8;
        for (int i = 0; i < n; ++i, d += 8) {
          Color64 c = row[i];
          if (op == Op::Over) {
            c = Compose(c, {Load16(d), Load16(d + 2), Load16(d + 4), Load16(d + 6)}, op, kMax);
          }
          Store16(d, c.R);
          Store16(d + 2, c.G);
          Store16(d + 4, c.B);
          Store16(d + 6, c.A);
        }
        return;
      }
      case Mode::Gray: {
        auto& m = static_cast<image::Gray&>(img_);
        uint8_t* d = m.Pix.data() + int64_t{y - m.Rect.Min.Y} * m.Stride + (x0 - m.Rect.Min.X);
        for (int i = 0; i < n; ++i) {
          Color64 c = row[i];
          if (op == Op::Over) {
            const uint16_t v = Wide(d[i]);
            c = Compose(c, {v, v, v, 0xFFFF}, op, kMax);
          }
          d[i] = Luma(c);
        }
        return;
      }
    }
  }

 private:
  enum class Mode { Generic, RGBA, RGBA64, Gray };

  void StoreGeneric(int y, int x0, int n, const Color64* row, Op op) const {
    const image::Image* mask = o_.DstMask.get();
    for (int i = 0; i < n; ++i) {
      const int x = x0 + i;
      uint32_t ma = kMax;
      if (mask != nullptr) ma = mask->At(o_.DstMaskP.X + x, o_.DstMaskP.Y + y).A;
      if (op == Op::Src && ma == kMax) {
        img_.Set(x, y, row[i]);
      } else {
        img_.Set(x, y, Compose(row[i], img_.At(x, y), op, ma));
      }
    }
  }

  image::Drawable& img_;
  const Options& o_;
  Mode mode_ = Mode::Generic;
};

// One call, after clipping: adr is the part of dr inside the destination's bounds.
struct Call {
  image::Drawable& dst;
  Rectangle dr;
  const image::Image& src;
  Rectangle sr;
  Op op;
  const Options& o;
  Rectangle adr;
};

// A source whose every sample inside sr is opaque makes Over the same as Src.
Op Simplify(const Call& c) {
  if (c.op != Op::Over || c.o.SrcMask != nullptr || !c.sr.In(c.src.Bounds())) return c.op;
  switch (c.src.kind()) {
    case Kind::Gray:
    case Kind::Gray16:
    case Kind::YCbCr:
    case Kind::YCbCrPacked:
    case Kind::CMYK:
      return Op::Src;
    default:
      return c.op;
  }
}

// Source index (relative) of destination index d (relative) by pixel centres:
// (2d + 1) × sn ÷ (2 × dn).
int64_t CentreIndex(int64_t d, int64_t dn, int64_t sn) {
  return static_cast<int64_t>((u128(2 * d + 1) * u128(sn)) / u128(2 * dn));
}

void ScaleNearest(const Call& c, Op op) {
  const int cols = static_cast<int>(Width(c.adr));
  const int rows = static_cast<int>(Height(c.adr));
  std::vector<int> xs(static_cast<std::size_t>(cols));
  for (int j = 0; j < cols; ++j) {
    const int64_t d = int64_t{c.adr.Min.X} + j - c.dr.Min.X;
    xs[j] = static_cast<int>(c.sr.Min.X + CentreIndex(d, Width(c.dr), Width(c.sr)));
  }
  std::vector<int> ys(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    const int64_t d = int64_t{c.adr.Min.Y} + i - c.dr.Min.Y;
    ys[i] = static_cast<int>(c.sr.Min.Y + CentreIndex(d, Height(c.dr), Height(c.sr)));
  }
  const Rectangle need{{xs.front(), ys.front()}, {xs.back() + 1, ys.back() + 1}};
  const Source source(c.src, c.o, need);
  const Sink sink(c.dst, c.o, c.adr);
  std::vector<Color64> row(static_cast<std::size_t>(cols));
  for (int i = 0; i < rows; ++i) {
    source.Fetch(ys[i], xs.data(), cols, row.data());
    sink.Store(c.adr.Min.Y + i, c.adr.Min.X, cols, row.data(), op);
  }
}

// The weights of one axis: destination index i (from the first one written) takes the source
// samples first[i] .. first[i] + count[i] - 1 (absolute) with weights w[start[i] ...]. Samples
// outside [lo, hi), the part of the source axis that exists, are left out (they are transparent),
// but still count in the normalisation.
struct Weights {
  std::vector<int> first, count, start;
  std::vector<float> w;
  int lo = 0, hi = 0;  // the samples used: [lo, hi), empty when none
  int maxCount = 0;
};

enum class Shape { ApproxBiLinear, Kernel };

// dmin, dn: the destination axis of dr; [a0, a1): the destination indices written (absolute);
// smin, sn: the source axis of sr; [e0, e1): the source samples that exist (absolute).
void BuildWeights(Shape shape, const Kernel* k, int64_t dmin, int64_t dn, int a0, int a1,
                  int64_t smin, int64_t sn, int64_t e0, int64_t e1, Weights& out) {
  const double scale = static_cast<double>(sn) / static_cast<double>(dn);
  double half = 0, argScale = 1;
  if (shape == Shape::Kernel) {
    half = k->Support;
    if (scale > 1) {
      half *= scale;
      argScale = 1 / scale;
    }
  }
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  // The samples that exist, relative to sr.
  const int64_t r0 = e0 - smin, r1 = e1 - smin;
  std::vector<double> tmp;
  for (int a = a0; a < a1; ++a) {
    const double centre = (static_cast<double>(a - dmin) + 0.5) * scale - 0.5;
    int64_t i = 0;  // the first sample of tmp, relative to sr
    tmp.clear();
    if (shape == Shape::ApproxBiLinear) {
      if (centre < 0) {
        tmp = {1.0};
      } else {
        const auto s0 = static_cast<int64_t>(centre);
        if (s0 + 1 > sn - 1) {
          i = sn - 1;
          tmp = {1.0};
        } else {
          const double f = centre - static_cast<double>(s0);
          i = s0;
          tmp = {1 - f, f};
        }
      }
      if (i < r0 || i + static_cast<int64_t>(tmp.size()) > r1) {
        const int64_t keep0 = std::max(i, r0), keep1 = std::min<int64_t>(i + tmp.size(), r1);
        std::vector<double> kept;
        for (int64_t s = keep0; s < keep1; ++s) kept.push_back(tmp[s - i]);
        tmp = std::move(kept);
        i = keep0;
      }
    } else {
      const int64_t s0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(centre - half)));
      const int64_t s1 = std::min<int64_t>(sn, static_cast<int64_t>(std::ceil(centre + half)));
      auto weight = [&](int64_t s) {
        const double t = std::abs((centre - static_cast<double>(s)) * argScale);
        return t < k->Support ? k->At(t) : 0.0;
      };
      double total = 0;
      for (int64_t s = s0; s < s1; ++s) total += weight(s);
      i = std::max(s0, r0);
      for (int64_t s = i; s < std::min(s1, r1); ++s) tmp.push_back(weight(s));
      if (total != 0) {
        for (double& wt : tmp) wt /= total;
      }
    }
    const int n = static_cast<int>(tmp.size());
    const int64_t first = smin + i;
    out.first.push_back(static_cast<int>(n > 0 ? first : 0));
    out.count.push_back(n);
    out.start.push_back(static_cast<int>(out.w.size()));
    for (int q = 0; q < n; ++q) out.w.push_back(static_cast<float>(tmp[q]));
    out.maxCount = std::max(out.maxCount, n);
    if (n > 0) {
      lo = std::min(lo, first);
      hi = std::max(hi, first + n);
    }
  }
  if (lo < hi) {
    out.lo = static_cast<int>(lo);
    out.hi = static_cast<int>(hi);
  }
}

using V4 = float __attribute__((vector_size(16)));
inline V4 Load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint16_t Round16(float v) {
  v = std::clamp(v, 0.0f, 65535.0f);
  return static_cast<uint16_t>(v + 0.5f);
}

// Resamples with N channels: 4 (premultiplied R, G, B, A) or 1 (the gray of an opaque gray
// source).
template <int N>
void Separable(const Call& c, Op op, const Weights& h, const Weights& v, const Source& source,
               const Sink& sink) {
  const int cols = static_cast<int>(Width(c.adr));
  const int nx = h.hi - h.lo;
  std::vector<int> xs(static_cast<std::size_t>(nx));
  for (int i = 0; i < nx; ++i) xs[i] = h.lo + i;
  std::vector<Color64> in(static_cast<std::size_t>(nx));
  std::vector<float> fin(static_cast<std::size_t>(nx) * N);

  // The ring of horizontally resampled source rows, tagged with their row.
  const int cap = std::max(v.maxCount, 1);
  const std::size_t rowLen = static_cast<std::size_t>(cols) * N;
  std::vector<float> ring(rowLen * cap);
  std::vector<int64_t> tag(static_cast<std::size_t>(cap), INT64_MIN);
  auto rowOf = [&](int sy) -> const float* {
    const int slot = static_cast<int>(((int64_t{sy} % cap) + cap) % cap);
    float* out = ring.data() + rowLen * slot;
    if (tag[slot] == sy) return out;
    tag[slot] = sy;
    source.FetchFloats<N>(sy, h.lo, nx, xs.data(), in.data(), fin.data());
    for (int j = 0; j < cols; ++j) {
      const float* w = h.w.data() + h.start[j];
      const int n = h.count[j];
      // A column without taps may name a first tap left of the fetched span: its pointer is
      // formed only when there is something to read.
      const float* p =
          n > 0 ? fin.data() + static_cast<std::size_t>(h.first[j] - h.lo) * N : fin.data();
      if constexpr (N == 4) {
        // Four components at once, even and odd taps in two sums to shorten the chain.
        V4 even = {0, 0, 0, 0}, odd = {0, 0, 0, 0};
        int q = 0;
        for (; q + 2 <= n; q += 2) {
          even += w[q] * Load4(p + 4 * q);
          odd += w[q + 1] * Load4(p + 4 * q + 4);
        }
        if (q < n) even += w[q] * Load4(p + 4 * q);
        const V4 sum = even + odd;
        std::memcpy(out + 4 * j, &sum, sizeof sum);
      } else {
        float acc = 0;
        for (int q = 0; q < n; ++q) acc += w[q] * p[q];
        out[j] = acc;
      }
    }
    return out;
  };

  std::vector<float> acc(rowLen);
  std::vector<Color64> row(static_cast<std::size_t>(cols));
  for (int i = 0; i < static_cast<int>(v.count.size()); ++i) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int q = 0; q < v.count[i]; ++q) {
      const float* r = rowOf(v.first[i] + q);
      const float w = v.w[v.start[i] + q];
      for (std::size_t k = 0; k < rowLen; ++k) acc[k] += w * r[k];
    }
    for (int j = 0; j < cols; ++j) {
      if constexpr (N == 4) {
        const float a = std::clamp(acc[4 * j + 3], 0.0f, 65535.0f);
        row[j] = {Round16(std::min(acc[4 * j], a)), Round16(std::min(acc[4 * j + 1], a)),
                  Round16(std::min(acc[4 * j + 2], a)), Round16(a)};
      } else {
        const uint16_t g = Round16(acc[j]);
        row[j] = {g, g, g, 0xFFFF};
      }
    }
    sink.Store(c.adr.Min.Y + i, c.adr.Min.X, cols, row.data(), op);
  }
}

// The weights of one axis in fixed point, relative to its first sample lo, with `multiple`
// dividing the number of taps (8, the multiple of the gray loop, becomes 4 for up to 4 taps). Each
// destination sample's weights are rounded and then corrected so that they add up to their rounded
// sum (a plain area keeps its value); taps of weight 0 at either end are dropped. `one` is the
// weight of 1 (kFixedOne or kFixedOneH); a sum of |w| may reach 2 × one. False when some sample's
// weights are too large for the fixed-point ranges.
bool MakeFixedAxis(const Weights& wt, int multiple, int32_t one, internal::FixedAxis& out) {
  const std::size_t n = wt.count.size();
  std::vector<int32_t> first(n), count(n);
  std::vector<int16_t> q;
  std::vector<int32_t> start(n);
  int32_t taps = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float* w = wt.w.data() + wt.start[i];
    const int m = wt.count[i];
    std::vector<int32_t> r(static_cast<std::size_t>(m));
    double sum = 0;
    int64_t rsum = 0, abs = 0;
    int big = -1;
    for (int t = 0; t < m; ++t) {
      sum += w[t];
      r[t] = static_cast<int32_t>(std::lround(double{w[t]} * one));
      rsum += r[t];
      if (big < 0 || std::abs(r[t]) > std::abs(r[big])) big = t;
    }
    if (big >= 0) r[big] += static_cast<int32_t>(std::llround(sum * one) - rsum);
    int b = 0, e = m;
    while (b < e && r[b] == 0) ++b;
    while (e > b && r[e - 1] == 0) --e;
    for (int t = b; t < e; ++t) {
      if (r[t] < INT16_MIN || r[t] > INT16_MAX) return false;
      abs += std::abs(r[t]);
    }
    if (abs > 2 * int64_t{one}) return false;
    first[i] = b < e ? wt.first[i] + b - wt.lo : 0;
    count[i] = e - b;
    start[i] = static_cast<int32_t>(q.size());
    for (int t = b; t < e; ++t) q.push_back(static_cast<int16_t>(r[t]));
    taps = std::max(taps, e - b);
  }
  // Gray rows of up to four taps have a loop of their own.
  if (multiple == 8 && taps <= 4) multiple = 4;
  taps = std::max(1, (taps + multiple - 1) / multiple * multiple);
  out.taps = taps;
  out.first = std::move(first);
  out.w.assign(n * static_cast<std::size_t>(taps), 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(q.begin() + start[i], count[i],
                out.w.begin() + static_cast<std::ptrdiff_t>(i) * taps);
  }
  return true;
}

// The fixed-point resampling of one geometry: built once, kept in a pool and found again by its
// key, so that scaling frame after frame of one size builds no weights and allocates nothing.
struct FixedPlan {
  static constexpr std::size_t kKeySize = 20;
  std::array<int64_t, kKeySize> key{};
  bool built = false, ok = false;
  internal::FixedAxis h, v;
  std::vector<int16_t> wide;  // h's weights for the four-channel loop
  Rectangle need;             // the source samples read
  std::vector<int16_t> row;   // one vertically resampled row, padded for the horizontal loops
  std::vector<const uint8_t*> rows;
};

internal::Pool<FixedPlan>& FixedPlans() {
  static internal::Pool<FixedPlan> pool;
  return pool;
}

// The channels of a call the fixed-point path takes (gray to gray, RGBA to RGBA, replacing the
// destination, no masks), or 0.
int FixedChannels(const Call& c, Op op) {
  if (op != Op::Src || c.o.SrcMask != nullptr || c.o.DstMask != nullptr) return 0;
  // (A gray source with samples outside it is not opaque: see ScaleSeparable.)
  if (c.src.kind() == Kind::Gray && c.dst.kind() == Kind::Gray && c.sr.In(c.src.Bounds())) return 1;
  if (c.src.kind() == Kind::RGBA && c.dst.kind() == Kind::RGBA) return 4;
  return 0;
}

template <typename P>
bool RunFixed(const Call& c, int ch, FixedPlan& p) {
  const auto& src = static_cast<const P&>(c.src);
  auto& dst = static_cast<P&>(c.dst);
  if (p.need.Empty() || !p.need.In(src.Bounds()) || !Holds(src, p.need) || !Holds(dst, c.adr)) {
    return false;
  }
  const internal::FixedRowSet& set = internal::FixedRowSets().back();
  const uint8_t* s = src.Pix.data() + int64_t{p.need.Min.Y - src.Rect.Min.Y} * src.Stride +
                     int64_t{p.need.Min.X - src.Rect.Min.X} * ch;
  uint8_t* d = dst.Pix.data() + int64_t{c.adr.Min.Y - dst.Rect.Min.Y} * dst.Stride +
               int64_t{c.adr.Min.X - dst.Rect.Min.X} * ch;
  const int nx = static_cast<int>(Width(p.need)), ny = static_cast<int>(Height(p.need));
  const int32_t vt = p.v.taps;
  for (std::size_t i = 0; i < p.v.first.size(); ++i, d += dst.Stride) {
    // Taps past the last row weigh 0; they read the last row.
    for (int32_t q = 0; q < vt; ++q) {
      p.rows[q] = s + int64_t{std::min(p.v.first[i] + q, ny - 1)} * src.Stride;
    }
    set.vertical(p.row.data(), p.rows.data(), p.v.w.data() + i * static_cast<std::size_t>(vt), vt,
                 nx * ch);
    if (ch == 1) {
      set.horizontal1(d, p.row.data(), p.h);
    } else {
      set.horizontal4(d, p.row.data(), p.h, p.wide.data());
    }
  }
  return true;
}

void ScaleSeparable(const Call& c, Op op, Shape shape, const Kernel* k) {
  const Rectangle sb = c.src.Bounds();
  const int64_t ex0 = std::max(c.sr.Min.X, sb.Min.X), ex1 = std::min(c.sr.Max.X, sb.Max.X);
  const int64_t ey0 = std::max(c.sr.Min.Y, sb.Min.Y), ey1 = std::min(c.sr.Max.Y, sb.Max.Y);
  Weights h, v;
  auto build = [&] {
    BuildWeights(shape, k, c.dr.Min.X, Width(c.dr), c.adr.Min.X, c.adr.Max.X, c.sr.Min.X,
                 Width(c.sr), ex0, ex1, h);
    BuildWeights(shape, k, c.dr.Min.Y, Height(c.dr), c.adr.Min.Y, c.adr.Max.Y, c.sr.Min.Y,
                 Height(c.sr), ey0, ey1, v);
  };
  if (const int ch = FixedChannels(c, op); ch != 0) {
    const std::array<int64_t, FixedPlan::kKeySize> key = {
        static_cast<int64_t>(shape),
        k != nullptr ? std::bit_cast<int64_t>(k->Support) : 0,
        k != nullptr ? static_cast<int64_t>(reinterpret_cast<intptr_t>(k->At)) : 0,
        ch,
        c.dr.Min.X,
        Width(c.dr),
        c.adr.Min.X,
        c.adr.Max.X,
        c.sr.Min.X,
        Width(c.sr),
        ex0,
        ex1,
        c.dr.Min.Y,
        Height(c.dr),
        c.adr.Min.Y,
        c.adr.Max.Y,
        c.sr.Min.Y,
        Height(c.sr),
        ey0,
        ey1};
    auto lease = FixedPlans().GetIf([&](const FixedPlan& p) { return p.built && p.key == key; });
    FixedPlan& p = *lease;
    if (!p.built || p.key != key) {
      p.key = key;
      p.built = true;
      build();
      p.need = Rectangle{{h.lo, v.lo}, {h.hi, v.hi}};
      p.ok = !p.need.Empty() && MakeFixedAxis(h, ch == 1 ? 8 : 2, internal::kFixedOneH, p.h) &&
             MakeFixedAxis(v, 1, internal::kFixedOne, p.v);
      if (p.ok) {
        internal::FixedPermuteTables(p.h, ch);
        p.wide = ch == 4 ? internal::FixedWideWeights(p.h) : std::vector<int16_t>{};
        p.row.assign(
            static_cast<std::size_t>(Width(p.need) + p.h.taps) * ch + internal::kFixedRowPadding,
            0);
        p.rows.assign(static_cast<std::size_t>(p.v.taps), nullptr);
      }
    }
    if (p.ok && (ch == 1 ? RunFixed<image::Gray>(c, ch, p) : RunFixed<image::RGBA>(c, ch, p))) {
      return;
    }
    if (h.count.empty()) build();
  } else {
    build();
  }
  const Rectangle need{{h.lo, v.lo}, {h.hi, v.hi}};
  const Source source(c.src, c.o, need);
  const Sink sink(c.dst, c.o, c.adr);
  // One channel only while every sample of sr exists: where some lie outside the source, the
  // result is not opaque, and its colour is clamped to its alpha.
  if (source.Gray() && c.sr.In(c.src.Bounds())) return Separable<1>(c, op, h, v, source, sink);
  Separable<4>(c, op, h, v, source, sink);
}

enum class Which { Nearest, ApproxBiLinear, Kernel };

void Run(Which which, const Kernel* k, image::Drawable& dst, Rectangle dr, const image::Image& src,
         Rectangle sr, Op op, const Options* opts) {
  static const Options kNone;
  const Options& o = opts != nullptr ? *opts : kNone;
  if (dr.Empty() || sr.Empty()) return;
  const Rectangle adr = dr.Intersect(dst.Bounds());
  if (adr.Empty()) return;
  const Call c{dst, dr, src, sr, op, o, adr};
  const Op simple = Simplify(c);
  // At equal sizes every kernel takes each source pixel with weight 1.
  if (which == Which::Nearest || (Width(dr) == Width(sr) && Height(dr) == Height(sr))) {
    return ScaleNearest(c, simple);
  }
  ScaleSeparable(c, simple, which == Which::Kernel ? Shape::Kernel : Shape::ApproxBiLinear, k);
}

class NearestNeighborScaler final : public Scaler {
 public:
  constexpr NearestNeighborScaler() = default;
  void Scale(image::Drawable& dst, Rectangle dr, const image::Image& src, Rectangle sr, Op op,
             const Options* opts) const override {
    Run(Which::Nearest, nullptr, dst, dr, src, sr, op, opts);
  }
};

class ApproxBiLinearScaler final : public Scaler {
 public:
  constexpr ApproxBiLinearScaler() = default;
  void Scale(image::Drawable& dst, Rectangle dr, const image::Image& src, Rectangle sr, Op op,
             const Options* opts) const override {
    Run(Which::ApproxBiLinear, nullptr, dst, dr, src, sr, op, opts);
  }
};

double Tent(double t) { return 1 - t; }
double CatmullRom(double t) {
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}

constinit const NearestNeighborScaler kNearestNeighbor;
constinit const ApproxBiLinearScaler kApproxBiLinear;
constinit const Kernel kBiLinear{1, Tent};
constinit const Kernel kCatmullRom{2, CatmullRom};

}  // namespace

constinit const Scaler& ScalerNearestNeighbor = kNearestNeighbor;
constinit const Scaler& ScalerApproxBiLinear = kApproxBiLinear;
constinit const Scaler& ScalerBiLinear = kBiLinear;
constinit const Scaler& ScalerCatmullRom = kCatmullRom;

void Kernel::Scale(image::Drawable& dst, Rectangle dr, const image::Image& src, Rectangle sr, Op op,
                   const Options* opts) const {
  if (!(Support > 0) || At == nullptr) return;
  Run(Which::Kernel, this, dst, dr, src, sr, op, opts);
}

}  // namespace lumora::video
