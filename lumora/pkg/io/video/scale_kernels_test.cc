#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/video/scale.h"
#include "lumora/pkg/io/video/scale_internal.h"

namespace lumora::video {
namespace {

using image::Color64;
using image::Rect;
using image::Rectangle;
using image::YCbCrSubsampleRatio;

struct Named {
  const char* name;
  const Scaler* s;
};
const Named kKernels[] = {{"NearestNeighbor", &ScalerNearestNeighbor},
                          {"ApproxBiLinear", &ScalerApproxBiLinear},
                          {"BiLinear", &ScalerBiLinear},
                          {"CatmullRom", &ScalerCatmullRom}};

// Another image seen only through At, Set and Bounds: the scalers cannot recognise its kind, so
// they take their general path.
class Plain final : public image::Drawable {
 public:
  explicit Plain(std::shared_ptr<image::Image> img)
      : img_(std::move(img)), draw_(dynamic_cast<image::Drawable*>(img_.get())) {}
  image::Kind kind() const override { return image::Kind::Other; }
  Rectangle Bounds() const override { return img_->Bounds(); }
  Color64 At(int x, int y) const override { return img_->At(x, y); }
  void Set(int x, int y, Color64 c) override { draw_->Set(x, y, c); }

 private:
  std::shared_ptr<image::Image> img_;
  image::Drawable* draw_;
};

// Random bytes, with premultiplied colour where the kind is premultiplied.
void Fill(image::Image& img, uint32_t seed) {
  std::mt19937 rng(seed);
  auto fill = [&rng](std::span<uint8_t> s) {
    for (uint8_t& b : s) b = static_cast<uint8_t>(rng());
  };
  switch (img.kind()) {
    case image::Kind::RGBA: {
      auto& m = static_cast<image::RGBA&>(img);
      fill(m.Pix);
      for (size_t i = 0; i + 3 < m.Pix.size(); i += 4) {
        for (int c = 0; c < 3; ++c) m.Pix[i + c] = std::min(m.Pix[i + c], m.Pix[i + 3]);
      }
      return;
    }
    case image::Kind::RGBA64: {
      auto& m = static_cast<image::RGBA64&>(img);
      for (int y = m.Rect.Min.Y; y < m.Rect.Max.Y; ++y) {
        for (int x = m.Rect.Min.X; x < m.Rect.Max.X; ++x) {
          const auto a = static_cast<uint16_t>(rng());
          auto c = [&] { return static_cast<uint16_t>(rng() % (uint32_t{a} + 1)); };
          m.Set(x, y, {c(), c(), c(), a});
        }
      }
      return;
    }
    case image::Kind::NRGBA:
      return fill(static_cast<image::NRGBA&>(img).Pix);
    case image::Kind::Gray:
      return fill(static_cast<image::Gray&>(img).Pix);
    case image::Kind::CMYK:
      return fill(static_cast<image::CMYK&>(img).Pix);
    case image::Kind::YCbCr: {
      auto& m = static_cast<image::YCbCr&>(img);
      fill(m.Y);
      fill(m.Cb);
      fill(m.Cr);
      return;
    }
    default:
      FAIL() << "no filler for " << image::KindName(img.kind());
  }
}

using Maker = std::shared_ptr<image::Image> (*)(Rectangle);
struct SourceKind {
  const char* name;
  Maker make;
};
const SourceKind kSources[] = {
    {"RGBA", [](Rectangle r) -> std::shared_ptr<image::Image> { return image::NewRGBA(r); }},
    {"NRGBA", [](Rectangle r) -> std::shared_ptr<image::Image> { return image::NewNRGBA(r); }},
    {"RGBA64", [](Rectangle r) -> std::shared_ptr<image::Image> { return image::NewRGBA64(r); }},
    {"Gray", [](Rectangle r) -> std::shared_ptr<image::Image> { return image::NewGray(r); }},
    {"CMYK", [](Rectangle r) -> std::shared_ptr<image::Image> { return image::NewCMYK(r); }},
    {"YCbCr420",
     [](Rectangle r) -> std::shared_ptr<image::Image> {
       return image::NewYCbCr(r, YCbCrSubsampleRatio::k420);
     }},
    {"YCbCr422", [](Rectangle r) -> std::shared_ptr<image::Image> {
       return image::NewYCbCr(r, YCbCrSubsampleRatio::k422);
     }}};

using DrawMaker = std::shared_ptr<image::Drawable> (*)(Rectangle);
struct DestKind {
  const char* name;
  DrawMaker make;
};
const DestKind kDests[] = {
    {"RGBA", [](Rectangle r) -> std::shared_ptr<image::Drawable> { return image::NewRGBA(r); }},
    {"RGBA64", [](Rectangle r) -> std::shared_ptr<image::Drawable> { return image::NewRGBA64(r); }},
    {"Gray", [](Rectangle r) -> std::shared_ptr<image::Drawable> { return image::NewGray(r); }},
    {"NRGBA", [](Rectangle r) -> std::shared_ptr<image::Drawable> { return image::NewNRGBA(r); }}};

// Every component of a and b differs by at most `tolerance` (16-bit units).
void ExpectPixelsWithin(const image::Image& a, const image::Image& b, int tolerance,
                        const std::string& what) {
  ASSERT_EQ(a.Bounds(), b.Bounds()) << what;
  const Rectangle r = a.Bounds();
  auto near = [tolerance](uint16_t u, uint16_t v) {
    return std::abs(int{u} - int{v}) <= tolerance;
  };
  for (int y = r.Min.Y; y < r.Max.Y; ++y) {
    for (int x = r.Min.X; x < r.Max.X; ++x) {
      const Color64 p = a.At(x, y), q = b.At(x, y);
      ASSERT_TRUE(near(p.R, q.R) && near(p.G, q.G) && near(p.B, q.B) && near(p.A, q.A))
          << what << " at (" << x << "," << y << "): " << p.R << " " << p.G << " " << p.B << " "
          << p.A << " vs " << q.R << " " << q.G << " " << q.B << " " << q.A;
    }
  }
}

void ExpectSamePixels(const image::Image& a, const image::Image& b, const std::string& what) {
  ExpectPixelsWithin(a, b, 0, what);
}

// The direct paths over the planes of the common kinds give exactly what At and Set give, except
// the fixed-point one (resampling kernels replacing gray by gray or RGBA by RGBA), which is within
// one 8-bit level.
TEST(ScaleKernelsTest, DirectPathsMatchTheGeneralPath) {
  struct Geometry {
    Rectangle src, sr, dst, dr;
  };
  const Geometry geometries[] = {
      {Rect(0, 0, 23, 17), Rect(0, 0, 23, 17), Rect(0, 0, 9, 7), Rect(0, 0, 9, 7)},  // reduce
      {Rect(0, 0, 5, 4), Rect(0, 0, 5, 4), Rect(0, 0, 13, 11), Rect(0, 0, 13, 11)},  // enlarge
      // Off the origin, odd edges, dr partly outside the destination, a wider source axis.
      {Rect(-3, 5, 30, 14), Rect(-1, 6, 27, 13), Rect(2, -4, 14, 9), Rect(0, -6, 12, 12)},
  };
  for (const Named& k : kKernels) {
    for (const SourceKind& sk : kSources) {
      for (const DestKind& dk : kDests) {
        for (Op op : {Op::Src, Op::Over}) {
          for (const Geometry& g : geometries) {
            const std::string what = std::string(k.name) + " " + sk.name + " to " + dk.name +
                                     (op == Op::Src ? " src" : " over");
            auto src = sk.make(g.src);
            Fill(*src, 11);
            auto fast = dk.make(g.dst);
            auto slow = dk.make(g.dst);
            Fill(*fast, 12);
            Fill(*slow, 12);
            Plain plainSrc(src), plainDst(slow);
            k.s->Scale(*fast, g.dr, *src, g.sr, op, nullptr);
            k.s->Scale(plainDst, g.dr, plainSrc, g.sr, op, nullptr);
            // (Over of an opaque gray source inside its bounds is Src.)
            const std::string kind = sk.name;
            const bool fixed = k.s != &ScalerNearestNeighbor && kind == dk.name &&
                               ((kind == "RGBA" && op == Op::Src) || kind == "Gray");
            ExpectPixelsWithin(*fast, *slow, fixed ? 0x101 : 0, what);
          }
        }
      }
    }
  }
}

// Kinds that only the general path reads.
const SourceKind kOtherSources[] = {
    {"Gray16", [](Rectangle r) -> std::shared_ptr<image::Image> { return image::NewGray16(r); }},
    {"Alpha", [](Rectangle r) -> std::shared_ptr<image::Image> { return image::NewAlpha(r); }},
    {"Alpha16", [](Rectangle r) -> std::shared_ptr<image::Image> { return image::NewAlpha16(r); }},
    {"NRGBA64", [](Rectangle r) -> std::shared_ptr<image::Image> { return image::NewNRGBA64(r); }},
    {"Paletted",
     [](Rectangle r) -> std::shared_ptr<image::Image> {
       return image::NewPaletted(r, {{0x4000, 0x2000, 0x8000, 0xC000}});
     }},
    {"NYCbCrA", [](Rectangle r) -> std::shared_ptr<image::Image> {
       auto m = image::NewNYCbCrA(r, YCbCrSubsampleRatio::k420);
       std::fill(m->A.begin(), m->A.end(), 0x80);
       return m;
     }}};

TEST(ScaleKernelsTest, ConstantImagesStayConstant) {
  const Rectangle sizes[][2] = {{Rect(0, 0, 31, 9), Rect(0, 0, 7, 4)},
                                {Rect(0, 0, 3, 2), Rect(0, 0, 17, 9)},
                                {Rect(0, 0, 1, 1), Rect(0, 0, 5, 3)}};
  const Color64 colour{0x4000, 0x2000, 0x8000, 0xC000};
  for (const Named& k : kKernels) {
    for (const auto& sz : sizes) {
      std::vector<SourceKind> kinds(std::begin(kSources), std::end(kSources));
      kinds.insert(kinds.end(), std::begin(kOtherSources), std::end(kOtherSources));
      for (const SourceKind& sk : kinds) {
        auto src = sk.make(sz[0]);
        if (auto* d = dynamic_cast<image::Drawable*>(src.get())) {
          for (int y = 0; y < sz[0].Max.Y; ++y) {
            for (int x = 0; x < sz[0].Max.X; ++x) d->Set(x, y, colour);
          }
        } else {
          auto& m = dynamic_cast<image::YCbCrPlanes&>(*src);
          std::fill(m.Y.begin(), m.Y.end(), 90);
          std::fill(m.Cb.begin(), m.Cb.end(), 60);
          std::fill(m.Cr.begin(), m.Cr.end(), 200);
        }
        const Color64 want = src->At(0, 0);
        auto dst = image::NewRGBA64(sz[1]);
        k.s->Scale(*dst, dst->Rect, *src, src->Bounds(), Op::Src, nullptr);
        for (int y = 0; y < sz[1].Max.Y; ++y) {
          for (int x = 0; x < sz[1].Max.X; ++x) {
            ASSERT_EQ(dst->At(x, y), want) << k.name << " " << sk.name << " at " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(ScaleKernelsTest, BilinearKeepsARampMonotonic) {
  auto ramp = image::NewGray(Rect(0, 0, 16, 3));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 16; ++x) ramp->Pix[size_t(y) * 16 + x] = static_cast<uint8_t>(x * 17);
  }
  for (const Scaler* s : {&ScalerBiLinear, &ScalerApproxBiLinear}) {
    for (int w : {5, 9, 16, 40}) {
      auto dst = image::NewRGBA(Rect(0, 0, w, 2));
      s->Scale(*dst, dst->Rect, *ramp, ramp->Rect, Op::Src, nullptr);
      for (int y = 0; y < 2; ++y) {
        for (int x = 1; x < w; ++x) {
          EXPECT_LE(dst->RGBAAt(x - 1, y).R, dst->RGBAAt(x, y).R) << w << " at " << x;
        }
      }
      EXPECT_LT(dst->RGBAAt(0, 0).R, dst->RGBAAt(w - 1, 0).R) << w;
    }
  }
}

TEST(ScaleKernelsTest, KnownValues) {
  auto two = image::NewGray(Rect(0, 0, 2, 1));
  two->Pix[0] = 0;
  two->Pix[1] = 255;
  auto four = image::NewGray(Rect(0, 0, 4, 1));
  for (int i = 0; i < 4; ++i) four->Pix[i] = static_cast<uint8_t>(10 * i);
  struct Case {
    const Scaler* s;
    const image::Gray* src;
    int w;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      // Pixel centres: destination 0 and 1 of two sit on source columns 1 and 3.
      {&ScalerNearestNeighbor, four.get(), 2, {10, 30}},
      {&ScalerNearestNeighbor, two.get(), 4, {0, 0, 255, 255}},
      // Centres at -0.25, 0.25, 0.75, 1.25 in the source.
      {&ScalerApproxBiLinear, two.get(), 4, {0, 64, 191, 255}},
      {&ScalerBiLinear, two.get(), 4, {0, 64, 191, 255}},
      // Weights 0.8671875 and 0.2265625, normalised.
      {&ScalerCatmullRom, two.get(), 4, {0, 53, 202, 255}},
      // Halving: approximate bilinear takes two samples; bilinear a tent of half-width 2, so
      // weights 0.75, 0.75, 0.25 (and 0.25, 0.75, 0.75) over three samples.
      {&ScalerApproxBiLinear, four.get(), 2, {5, 25}},
      {&ScalerBiLinear, four.get(), 2, {7, 22}},
  };
  for (const Case& c : cases) {
    auto dst = image::NewGray(Rect(0, 0, c.w, 1));
    c.s->Scale(*dst, dst->Rect, *c.src, c.src->Rect, Op::Src, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(dst->Pix.begin(), dst->Pix.end()), c.want);
  }
}

TEST(ScaleKernelsTest, OverATransparentSourceLeavesTheDestination) {
  auto src = image::NewRGBA(Rect(0, 0, 12, 9));  // all transparent
  for (const Named& k : kKernels) {
    for (const DestKind& dk : kDests) {
      auto dst = dk.make(Rect(0, 0, 7, 5));
      auto before = dk.make(Rect(0, 0, 7, 5));
      Fill(*dst, 4);
      Fill(*before, 4);
      k.s->Scale(*dst, dst->Bounds(), *src, src->Rect, Op::Over, nullptr);
      ExpectSamePixels(*dst, *before, std::string(k.name) + " " + dk.name);
    }
  }
}

TEST(ScaleKernelsTest, EqualSizesCopy) {
  auto src = image::NewRGBA(Rect(2, 3, 9, 8));
  Fill(*src, 8);
  for (const Named& k : kKernels) {
    auto dst = image::NewRGBA(Rect(0, 0, 7, 5));
    k.s->Scale(*dst, dst->Rect, *src, src->Rect, Op::Src, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(dst->Pix.begin(), dst->Pix.end()),
              std::vector<uint8_t>(src->Pix.begin(), src->Pix.end()))
        << k.name;
  }
}

TEST(ScaleKernelsTest, MasksScaleTheSource) {
  auto src = image::NewRGBA(Rect(0, 0, 4, 4));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) src->SetRGBA(x, y, {200, 100, 0, 255});
  }
  auto zero = image::NewAlpha(Rect(0, 0, 8, 8));
  auto half = image::NewAlpha(Rect(0, 0, 8, 8));
  std::fill(half->Pix.begin(), half->Pix.end(), 0x80);
  for (const Named& k : kKernels) {
    auto fresh = [] {
      auto d = image::NewRGBA(Rect(0, 0, 8, 8));
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) d->SetRGBA(x, y, {0, 0, 100, 255});
      }
      return d;
    };
    // A destination mask of 0 keeps the destination, with either operator.
    for (Op op : {Op::Src, Op::Over}) {
      auto dst = fresh();
      const Options o{zero, {}, nullptr, {}};
      k.s->Scale(*dst, dst->Rect, *src, src->Rect, op, &o);
      EXPECT_EQ(dst->RGBAAt(3, 3), (image::RGBAColor{0, 0, 100, 255})) << k.name;
    }
    // Half a source over an opaque destination: half of each.
    auto dst = fresh();
    const Options o{nullptr, {}, half, {}};
    k.s->Scale(*dst, dst->Rect, *src, src->Rect, Op::Over, &o);
    const image::RGBAColor got = dst->RGBAAt(3, 3);
    EXPECT_NEAR(got.R, 100, 1) << k.name;
    EXPECT_NEAR(got.G, 50, 1) << k.name;
    EXPECT_NEAR(got.B, 50, 1) << k.name;
    EXPECT_EQ(got.A, 255) << k.name;
    // A mask offset moves the mask: the mask's zero part outside its bounds covers all.
    auto off = fresh();
    const Options shifted{nullptr, {}, half, {100, 100}};
    k.s->Scale(*off, off->Rect, *src, src->Rect, Op::Over, &shifted);
    EXPECT_EQ(off->RGBAAt(3, 3), (image::RGBAColor{0, 0, 100, 255})) << k.name;
  }
}

// Source samples outside the source's bounds are transparent; destination pixels outside its
// bounds are not written.
TEST(ScaleKernelsTest, RectanglesOutsideTheImages) {
  auto src = image::NewRGBA(Rect(0, 0, 4, 4));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) src->SetRGBA(x, y, {255, 0, 0, 255});
  }
  for (const Named& k : kKernels) {
    auto dst = image::NewRGBA(Rect(0, 0, 8, 4));
    std::fill(dst->Pix.begin(), dst->Pix.end(), 0x33);
    k.s->Scale(*dst, dst->Rect, *src, Rect(0, 0, 8, 4), Op::Src, nullptr);
    EXPECT_EQ(dst->RGBAAt(0, 1), (image::RGBAColor{255, 0, 0, 255})) << k.name;
    EXPECT_EQ(dst->RGBAAt(7, 1), image::RGBAColor{}) << k.name;
    // Twice the destination, far outside, and huge rectangles: nothing breaks.
    k.s->Scale(*dst, Rect(-8, -4, 8, 4), *src, src->Rect, Op::Src, nullptr);
    EXPECT_EQ(dst->RGBAAt(7, 3), (image::RGBAColor{255, 0, 0, 255})) << k.name;
    k.s->Scale(*dst, Rect(100, 100, 140, 140), *src, src->Rect, Op::Src, nullptr);
    k.s->Scale(*dst, Rect(-1000000, 0, 1000000, 4), *src, src->Rect, Op::Src, nullptr);
    k.s->Scale(*dst, dst->Rect, *src, Rect(-1000000, -1000000, 4, 4), Op::Over, nullptr);
  }
}

// The resampling of one axis in double precision, straight from the kernels' definitions: the
// source samples of destination index d of dn and their normalised weights.
std::vector<std::pair<int, double>> ReferenceTaps(const Scaler* s, int d, int dn, int sn) {
  const double scale = double(sn) / dn;
  const double centre = (d + 0.5) * scale - 0.5;
  std::vector<std::pair<int, double>> taps;
  if (s == &ScalerApproxBiLinear) {
    if (centre < 0) return {{0, 1.0}};
    const int s0 = static_cast<int>(centre);
    if (s0 + 1 > sn - 1) return {{sn - 1, 1.0}};
    return {{s0, 1 - (centre - s0)}, {s0 + 1, centre - s0}};
  }
  const bool cubic = s == &ScalerCatmullRom;
  const double support = cubic ? 2 : 1, stretch = std::max(scale, 1.0);
  double total = 0;
  for (int i = 0; i < sn; ++i) {
    const double t = std::abs(centre - i) / stretch;
    if (t >= support) continue;
    const double w = !cubic  ? 1 - t
                     : t < 1 ? (1.5 * t - 2.5) * t * t + 1
                             : ((-0.5 * t + 2.5) * t - 4) * t + 2;
    taps.emplace_back(i, w);
    total += w;
  }
  for (auto& tap : taps) tap.second /= total;
  return taps;
}

// The byte of a resampled value v (in 8-bit units), as 16 bits rounded and then truncated.
uint8_t ReferenceByte(double v16) {
  const double r = std::floor(std::clamp(v16, 0.0, 65535.0) + 0.5);
  return static_cast<uint8_t>(static_cast<int>(r) >> 8);
}

// dw × dh from a plane of sw × sh pixels of ch channels (packed rows), in double precision; with
// four channels colour is clamped to alpha.
std::vector<uint8_t> ReferenceScale(const Scaler* s, const uint8_t* src, int stride, int ch, int sw,
                                    int sh, int dw, int dh) {
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * ch);
  for (int y = 0; y < dh; ++y) {
    const auto vt = ReferenceTaps(s, y, dh, sh);
    for (int x = 0; x < dw; ++x) {
      const auto ht = ReferenceTaps(s, x, dw, sw);
      double v[4] = {0, 0, 0, 0};
      for (const auto& [sy, wy] : vt) {
        for (const auto& [sx, wx] : ht) {
          for (int c = 0; c < ch; ++c) v[c] += wy * wx * src[size_t(sy) * stride + sx * ch + c];
        }
      }
      uint8_t* o = out.data() + (size_t(y) * dw + x) * ch;
      if (ch == 1) {
        o[0] = ReferenceByte(257 * v[0]);
        continue;
      }
      const double a = std::clamp(257 * v[3], 0.0, 65535.0);
      for (int c = 0; c < 3; ++c) o[c] = ReferenceByte(std::min(257 * v[c], a));
      o[3] = ReferenceByte(a);
    }
  }
  return out;
}

void ExpectBytesWithinOne(std::span<const uint8_t> got, const std::vector<uint8_t>& want,
                          const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_LE(std::abs(int{got[i]} - int{want[i]}), 1)
        << what << " at byte " << i << ": " << int{got[i]} << " vs " << int{want[i]};
  }
}

// The fixed-point path (gray and RGBA planes, and the planes of YCbCr images as the Scale
// transform scales them) is within one level of the kernels' definition in double precision.
TEST(ScaleKernelsTest, FixedPointIsWithinOneLevelOfTheDefinition) {
  struct Size {
    int sw, sh, dw, dh;
  };
  const Size sizes[] = {
      {48, 27, 16, 9},   // a third
      {30, 20, 20, 13},  // two thirds, an odd edge
      {37, 23, 12, 7},   // odd sizes
      {5, 4, 13, 11},    // enlarging
      {1, 9, 3, 4},      // one column
      {17, 1, 4, 1},     // one row
      {9, 9, 1, 1},      // one pixel
      {64, 8, 7, 24},    // reducing one axis and enlarging the other
  };
  const Scaler* kernels[] = {&ScalerBiLinear, &ScalerCatmullRom, &ScalerApproxBiLinear};
  for (const Scaler* k : kernels) {
    const std::string name = k == &ScalerBiLinear     ? "BiLinear"
                             : k == &ScalerCatmullRom ? "CatmullRom"
                                                      : "ApproxBiLinear";
    for (const Size& z : sizes) {
      const std::string what = name + " " + std::to_string(z.sw) + "x" + std::to_string(z.sh) +
                               " to " + std::to_string(z.dw) + "x" + std::to_string(z.dh);
      auto gray = image::NewGray(Rect(0, 0, z.sw, z.sh));
      Fill(*gray, 21);
      auto gd = image::NewGray(Rect(0, 0, z.dw, z.dh));
      k->Scale(*gd, gd->Rect, *gray, gray->Rect, Op::Src, nullptr);
      ExpectBytesWithinOne(
          gd->Pix, ReferenceScale(k, gray->Pix.data(), gray->Stride, 1, z.sw, z.sh, z.dw, z.dh),
          what + " gray");
      // Premultiplied colour, and any bytes at all (colour above alpha is clamped to it).
      for (bool premultiplied : {true, false}) {
        auto rgba = image::NewRGBA(Rect(0, 0, z.sw, z.sh));
        Fill(*rgba, 22);
        if (!premultiplied) {
          std::mt19937 rng(23);
          for (uint8_t& b : rgba->Pix) b = static_cast<uint8_t>(rng());
        }
        auto rd = image::NewRGBA(Rect(0, 0, z.dw, z.dh));
        k->Scale(*rd, rd->Rect, *rgba, rgba->Rect, Op::Src, nullptr);
        ExpectBytesWithinOne(
            rd->Pix, ReferenceScale(k, rgba->Pix.data(), rgba->Stride, 4, z.sw, z.sh, z.dw, z.dh),
            what + (premultiplied ? " RGBA" : " RGBA, any bytes"));
      }
      for (YCbCrSubsampleRatio ratio : {YCbCrSubsampleRatio::k420, YCbCrSubsampleRatio::k422}) {
        auto src = image::NewYCbCr(Rect(0, 0, z.sw, z.sh), ratio);
        Fill(*src, 24);
        auto dst = image::NewYCbCr(Rect(0, 0, z.dw, z.dh), ratio);
        rgbLikeYCbCr in(*src), out(*dst);
        const std::pair<image::Gray*, image::Gray*> planes[] = {
            {&in.y, &out.y}, {&in.cb, &out.cb}, {&in.cr, &out.cr}};
        for (const auto& [from, to] : planes) {
          k->Scale(*to, to->Rect, *from, from->Rect, Op::Src, nullptr);
          const Rectangle fr = from->Rect, tr = to->Rect;
          std::vector<uint8_t> got;
          for (int y = tr.Min.Y; y < tr.Max.Y; ++y) {
            for (int x = tr.Min.X; x < tr.Max.X; ++x) got.push_back(*to->PixelAt(x, y));
          }
          ExpectBytesWithinOne(got,
                               ReferenceScale(k, from->Pix.data(), from->Stride, 1, fr.Dx(),
                                              fr.Dy(), tr.Dx(), tr.Dy()),
                               what + (ratio == YCbCrSubsampleRatio::k420 ? " 4:2:0" : " 4:2:2"));
        }
      }
    }
  }
}

// Weights are kept per geometry: scaling to another size and back gives the first result again.
TEST(ScaleKernelsTest, KeptWeightsFollowTheGeometry) {
  auto src = image::NewGray(Rect(0, 0, 40, 30));
  Fill(*src, 31);
  auto scale = [&](Rectangle dr) {
    auto d = image::NewGray(Rect(0, 0, 20, 15));
    ScalerCatmullRom.Scale(*d, dr, *src, src->Rect, Op::Src, nullptr);
    return std::vector<uint8_t>(d->Pix.begin(), d->Pix.end());
  };
  const auto first = scale(Rect(0, 0, 13, 9));
  const auto other = scale(Rect(0, 0, 20, 15));
  const auto shifted = scale(Rect(-3, -2, 10, 7));
  EXPECT_NE(first, other);
  EXPECT_NE(first, shifted);
  EXPECT_EQ(scale(Rect(0, 0, 13, 9)), first);
}

// A kernel whose normalised weights are too large for the fixed-point ranges is resampled by the
// general path.
TEST(ScaleKernelsTest, StrongKernelsTakeTheGeneralPath) {
  static const Kernel strong{2, [](double t) { return t < 1 ? 1.0 : -0.6; }};
  // Bright rows in pairs between dark pairs, so that resampling the columns overshoots far above
  // 255 (by 2.5 times); across, pairs of columns of 168 and 255 in turn, so that resampling the
  // rows brings some of these back into 0..255.
  auto gray = image::NewGray(Rect(0, 0, 9, 7));
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 9; ++x) {
      gray->Pix[size_t(y) * 9 + x] = (y >> 1) % 2 != 0 ? 0 : (x >> 1) % 2 == 0 ? 168 : 255;
    }
  }
  auto src = std::shared_ptr<image::Image>(gray);
  for (const Rectangle dr : {Rect(0, 0, 19, 15), Rect(0, 0, 4, 3)}) {
    auto fast = image::NewGray(dr);
    auto slow = std::shared_ptr<image::Image>(image::NewGray(dr));
    Plain plainSrc(src), plainDst(slow);
    strong.Scale(*fast, dr, *src, src->Bounds(), Op::Src, nullptr);
    strong.Scale(plainDst, dr, plainSrc, src->Bounds(), Op::Src, nullptr);
    ExpectSamePixels(*fast, *slow, "strong kernel");
  }
}

// Every vector build of the fixed-point row loops gives the bytes of the plain build.
TEST(ScaleKernelsTest, VectorRowLoopsMatchThePlainLoops) {
  const auto sets = internal::FixedRowSets();
  const internal::FixedRowSet& plain = sets.front();
  std::mt19937 rng(51);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Weights of one destination sample: random, scaled down to the largest allowed sum of |w|.
  auto weights = [&](int16_t* w, int taps, int64_t maxAbsSum) {
    int64_t abs = 0;
    for (int q = 0; q < taps; ++q)
      abs += std::abs(w[q] = static_cast<int16_t>(uniform(-9000, 20000)));
    if (abs > maxAbsSum) {
      for (int q = 0; q < taps; ++q) w[q] = static_cast<int16_t>(w[q] * maxAbsSum / abs);
    }
  };
  for (size_t k = 1; k < sets.size(); ++k) {
    const internal::FixedRowSet& vec = sets[k];
    for (int taps : {1, 2, 3, 5, 8, 9}) {
      for (int n : {1, 15, 16, 17, 100, 1100, 2100}) {
        std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(taps));
        std::vector<const uint8_t*> ptr;
        for (auto& r : rows) {
          r.resize(static_cast<size_t>(n));
          for (uint8_t& b : r) b = static_cast<uint8_t>(rng());
          ptr.push_back(r.data());
        }
        // Extremes where they make the largest sums.
        rows[0][0] = 255;
        std::vector<int16_t> w(static_cast<size_t>(taps));
        weights(w.data(), taps, internal::kFixedMaxAbsSum);
        std::vector<int16_t> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
        plain.vertical(a.data(), ptr.data(), w.data(), taps, n);
        vec.vertical(b.data(), ptr.data(), w.data(), taps, n);
        ASSERT_EQ(a, b) << vec.name << " vertical, " << taps << " taps, " << n;
      }
    }
    for (int ch : {1, 4}) {
      // Taps, and how many of them at the end weigh 0 in every sample (as the padding to a
      // multiple of taps gives).
      struct Taps {
        int taps, zeros;
      };
      const std::vector<Taps> cases =
          ch == 1 ? std::vector<Taps>{{1, 0}, {3, 0}, {8, 0}, {16, 0}, {8, 5}, {16, 5}}
                  : std::vector<Taps>{{2, 0}, {4, 0}, {6, 0}, {8, 0}, {12, 0}, {1, 0}, {6, 5},
                                      {8, 5}, {12, 5}};
      for (const auto [taps, zeros] : cases) {
        for (int n : {1, 3, 4, 5, 7, 8, 9, 16, 33, 70}) {
          const int span = n * 3 + 5;
          std::vector<int16_t> in(static_cast<size_t>((span + taps) * ch) +
                                  internal::kFixedRowPadding);
          for (int16_t& v : in) v = static_cast<int16_t>(uniform(-2600, 19000));
          internal::FixedAxis h;
          h.taps = taps;
          h.w.resize(static_cast<size_t>(n) * taps);
          for (int j = 0; j < n; ++j) {
            h.first.push_back(std::min(span - 1, j * 3 + uniform(0, 2)));
            weights(h.w.data() + size_t(j) * taps, taps - zeros, internal::kFixedMaxAbsSumH);
          }
          internal::FixedPermuteTables(h, ch);
          std::vector<uint8_t> a(static_cast<size_t>(n) * ch), b(a.size());
          if (ch == 1) {
            plain.horizontal1(a.data(), in.data(), h);
            vec.horizontal1(b.data(), in.data(), h);
          } else {
            const auto wide =
                taps % 2 == 0 ? internal::FixedWideWeights(h) : std::vector<int16_t>{};
            plain.horizontal4(a.data(), in.data(), h, wide.data());
            vec.horizontal4(b.data(), in.data(), h, wide.data());
          }
          ASSERT_EQ(a, b) << vec.name << " horizontal, " << ch << " channels, " << taps << " taps ("
                          << zeros << " of weight 0), " << n;
        }
      }
    }
  }
}

// Calls on many threads, of geometries that come and go, share the kept weights safely: each
// gives what the same call gives alone.
TEST(ScaleKernelsTest, ConcurrentCallsKeepTheirGeometry) {
  auto src = image::NewGray(Rect(0, 0, 45, 31));
  Fill(*src, 61);
  auto scale = [&src](int w, int h) {
    auto d = image::NewGray(Rect(0, 0, w, h));
    ScalerCatmullRom.Scale(*d, d->Rect, *src, src->Rect, Op::Src, nullptr);
    return std::vector<uint8_t>(d->Pix.begin(), d->Pix.end());
  };
  std::vector<std::vector<uint8_t>> want;
  for (int t = 0; t < 24; ++t) want.push_back(scale(5 + t, 3 + t % 7));
  std::vector<int> failures(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures, &want, &scale] {
      for (int i = 0; i < 60; ++i) {
        const int g = (t * 7 + i) % 24;
        if (scale(5 + g, 3 + g % 7) != want[g]) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// Random geometries on the direct gray and RGBA paths (fixed point where sr lies inside the
// source): sub-images (strides wider than their rows, arrays that end at their last pixel),
// source rectangles partly outside the source (whose result is not opaque, so that colour is
// clamped to alpha), destination rectangles partly outside the destination. Each result is
// within one level of the general path's, and pixels outside the destination keep their bytes.
TEST(ScaleKernelsTest, DirectPathsOnRandomGeometries) {
  std::mt19937 rng(71);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const Scaler* kernels[] = {&ScalerBiLinear, &ScalerCatmullRom, &ScalerApproxBiLinear};
  for (int round = 0; round < 300; ++round) {
    const Scaler* k = kernels[round % 3];
    const bool rgba = round % 2 == 0;
    auto rect = [&](int maxW, int maxH) {
      const int x = uniform(-5, 5), y = uniform(-5, 5);
      return Rect(x, y, x + uniform(1, maxW), y + uniform(1, maxH));
    };
    // The source and destination are sub-images of larger ones.
    const Rectangle sb = rect(70, 40), db = rect(40, 30);
    const Rectangle sOuter{{sb.Min.X - 3, sb.Min.Y - 2}, {sb.Max.X + 4, sb.Max.Y + 1}};
    const Rectangle dOuter{{db.Min.X - 2, db.Min.Y - 1}, {db.Max.X + 3, db.Max.Y + 2}};
    std::shared_ptr<image::Image> src;
    std::shared_ptr<image::Drawable> fast, slow;
    std::shared_ptr<image::Image> fastOuter, slowOuter;
    auto make = [&](auto newImage) {
      auto s0 = newImage(sOuter);
      Fill(*s0, uint32_t(round));
      src = s0->SubImage(sb);
      auto f0 = newImage(dOuter), g0 = newImage(dOuter);
      Fill(*f0, 5);
      Fill(*g0, 5);
      fast = f0->SubImage(db);
      slow = g0->SubImage(db);
      fastOuter = f0;
      slowOuter = g0;
    };
    if (rgba) {
      make([](const Rectangle& r) { return image::NewRGBA(r); });
    } else {
      make([](const Rectangle& r) { return image::NewGray(r); });
    }
    const Rectangle sr{{sb.Min.X + uniform(-3, 3), sb.Min.Y + uniform(-3, 3)},
                       {sb.Max.X + uniform(-3, 3), sb.Max.Y + uniform(-3, 3)}};
    const Rectangle dr{{db.Min.X + uniform(-3, 3), db.Min.Y + uniform(-3, 3)},
                       {db.Max.X + uniform(-3, 3), db.Max.Y + uniform(-3, 3)}};
    Plain plainSrc(src), plainDst(slow);
    k->Scale(*fast, dr, *src, sr, Op::Src, nullptr);
    k->Scale(plainDst, dr, plainSrc, sr, Op::Src, nullptr);
    ExpectPixelsWithin(*fastOuter, *slowOuter, 0x101, "round " + std::to_string(round));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace lumora::video
