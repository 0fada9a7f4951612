// Image scaling: one interface, `Scaler`, over four resampling kernels and two fast byte scalers,
// and a transform that scales every frame of a track.
//
// The kernels (`ScalerNearestNeighbor`, `ScalerApproxBiLinear`, `ScalerBiLinear`,
// `ScalerCatmullRom`) read any image and draw into any drawable one. They work on 16-bit
// premultiplied colour, composite with `Op` and honour the masks of `Options`. Source samples that
// lie inside sr but outside the source's bounds count as transparent black; only destination
// pixels inside both dr and the destination's bounds are written. Equal sizes copy pixels.
//
// The fast scalers (`ScalerFastNearestNeighbor`, `ScalerFastBoxSampling`) move bytes and ignore op
// and opts. They take RGBA to RGBA, Gray to Gray and `rgbLikeYCbCr` to `rgbLikeYCbCr`; any other
// pairing is a programming error that stops the process. Pixels are addressed through each
// image's own rectangle and stride, so sub-images and strides wider than a row work; a destination
// pixel outside the destination's pixels is not written, and a source sample outside the source's
// pixels does not exist (a destination sample that gathers none keeps its value).
//
// Scalers hold no state: any of them may run on many threads at once, as long as no two calls
// write into the same destination image.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/video/video.h"

namespace lumora::video {

// How a scaled source pixel p meets the destination pixel q: `Over` gives p + q × (1 − alpha of
// p), `Src` replaces q by p.
enum class Op { Over, Src };

// Masks of a kernel scale. A mask's alpha at (point + its offset) scales the colour of that
// point: `SrcMask` per source sample before resampling, `DstMask` per destination pixel before
// compositing (with `Src`, a destination pixel of mask alpha m becomes p × m + q × (1 − m)).
// Either may be null.
struct Options {
  std::shared_ptr<const image::Image> DstMask;
  image::Point DstMaskP;
  std::shared_ptr<const image::Image> SrcMask;
  image::Point SrcMaskP;
};

class Scaler {
 public:
  // Draws the rectangle sr of src, resampled to the size of dr, into the rectangle dr of dst.
  // opts may be null. src and dst must not be the same image.
  virtual void Scale(image::Drawable& dst, image::Rectangle dr, const image::Image& src,
                     image::Rectangle sr, Op op, const Options* opts) const = 0;

 protected:
  constexpr Scaler() = default;
  ~Scaler() = default;
};

// A separable resampling kernel: `At(t)` is the weight of a source sample at distance t from the
// point sampled (0 <= t < `Support`, in source pixels). When reducing, the kernel is stretched by
// the reduction factor, so every source sample contributes. Weights are normalised per
// destination pixel; samples outside sr take no part. Results are clamped to the valid range.
// A kernel without support or without `At` draws nothing.
//
// Gray to gray and RGBA to RGBA with `Op::Src` (or `Over` from an opaque gray source) and no
// masks resample in fixed point: 14-bit weights, built once per geometry and kept for later calls
// of the same geometry, vertically first and then horizontally. Each byte there is within one level
// of the definition computed exactly; other calls take the single-precision general path. A kernel
// whose normalised weights are too large for the fixed-point ranges (a sum of magnitudes above 2)
// takes the general path too.
class Kernel final : public Scaler {
 public:
  constexpr Kernel(double support, double (*at)(double)) : Support(support), At(at) {}

  void Scale(image::Drawable& dst, image::Rectangle dr, const image::Image& src,
             image::Rectangle sr, Op op, const Options* opts) const override;

  double Support;
  double (*At)(double);
};

// Nearest neighbour of pixel centres, and bilinear interpolation of the four source samples
// around each destination pixel centre (the same at every scale, so it skips samples when reducing
// by more than 2), the tent kernel (support 1) and the Catmull-Rom cubic (support 2).
extern const Scaler& ScalerNearestNeighbor;
extern const Scaler& ScalerApproxBiLinear;
extern const Scaler& ScalerBiLinear;
extern const Scaler& ScalerCatmullRom;
extern const Scaler& ScalerFastNearestNeighbor;
extern const Scaler& ScalerFastBoxSampling;

// Destination (dx, dy) of dr (relative to dr.Min) takes source (dx × sw ÷ dw, dy × sh ÷ dh)
// relative to sr.Min, integer divisions. Before writing, a destination whose `Pix` is shorter than
// Stride × its rectangle's height is given a longer array that keeps its bytes.
class FastNearestNeighbor final : public Scaler {
 public:
  constexpr FastNearestNeighbor() = default;
  void Scale(image::Drawable& dst, image::Rectangle dr, const image::Image& src,
             image::Rectangle sr, Op op, const Options* opts) const override;
};

// Each destination sample is the truncated average of the source samples of its box: along an
// axis that reduces (source at least as long as the destination), destination t takes the source
// indices s with s × d ÷ s_len = t; along an axis that enlarges it takes the nearest one as
// `FastNearestNeighbor` does, so every destination sample is written. A pure enlargement is
// `FastNearestNeighbor`. Sums and counts share one 32-bit word per sample (four channels on
// AVX-512 processors keep 16-bit sums instead, the counts following from the boxes' sizes; the
// averages are the same), with wider accumulators for boxes of more than 257 samples.
// Accumulators come from a shared pool. Short destination arrays are extended as for
// `FastNearestNeighbor`.
class FastBoxSampling final : public Scaler {
 public:
  constexpr FastBoxSampling() = default;
  void Scale(image::Drawable& dst, image::Rectangle dr, const image::Image& src,
             image::Rectangle sr, Op op, const Options* opts) const override;
};

// Three gray planes seen as one image, so that the fast scalers scale all three planes of a YCbCr
// image in one call: `y` over the image's rectangle, `cb` and `cr` over their own (chroma)
// rectangles. The fast scalers scale `y` with dr and sr and each chroma plane from the whole of
// its source rectangle to the whole of its destination rectangle.
//
// As an image its bounds are those of `y`; At(x, y) is (Y, Cb, Cr, 255) of the three samples at
// that same point, a plane that does not hold the point giving 0 (green and blue both 0 when `cb`
// does not hold it), and transparent black outside the bounds. Set writes the top bytes of red,
// green and blue into the planes that hold the point (`cr` only where `cb` holds it too).
class rgbLikeYCbCr final : public image::Drawable {
 public:
  rgbLikeYCbCr() = default;
  // A view of img's planes, sharing them and their owner.
  explicit rgbLikeYCbCr(const image::YCbCr& img);

  image::Kind kind() const override { return image::Kind::Other; }
  image::Rectangle Bounds() const override { return y.Rect; }
  image::Color64 At(int x, int y) const override;
  void Set(int x, int y, image::Color64 c) override;

  image::Gray y, cb, cr;
};

// The byte loops of the fast scalers over raw planes of `channels` bytes per pixel: dw × dh
// destination pixels, rows dstride bytes apart, from sw × sh source pixels, rows sstride bytes
// apart, mapped as the scalers above say. Unchecked: dst must hold dh rows of dw pixels and src
// sh rows of sw pixels at their strides, and they must not overlap. A non-positive size does
// nothing. `acc` is the box loop's accumulator array, grown as needed.
void fastNearestNeighbor(uint8_t* dst, const uint8_t* src, int32_t channels, int32_t dw, int32_t dh,
                         int32_t dstride, int32_t sw, int32_t sh, int32_t sstride);
void fastBoxSampling(uint8_t* dst, const uint8_t* src, int32_t channels, int32_t dw, int32_t dh,
                     int32_t dstride, int32_t sw, int32_t sh, int32_t sstride,
                     std::vector<uint32_t>& acc);

// A transform whose reader scales every frame to width × height with `scaler` (Op::Src).
//
// YCbCr frames stay YCbCr with their subsampling ratio (each plane scaled on its own), Gray stays
// Gray, any other kind becomes RGBA; the result's rectangle is (0, 0)-(width, height). The reader
// keeps one output image and its storage from frame to frame: the next `Read` refills the image
// it returned, so finish with a frame before asking for the next. One thread at a time. The
// input frame is released once it has been scaled.
//
// `scaler` is borrowed for the life of the readers made (the named scalers live as long as the
// process). Errors come with a null image and leave the reader usable: the wrapped reader's error
// unchanged, an error for a null frame, and one for a width or height that is not positive or
// too large.
[[nodiscard]] TransformFunc Scale(int width, int height, const Scaler& scaler);

}  // namespace lumora::video
