/*
 * Addresses and creates images that keep brightness at full resolution and share one pair of
 * chroma samples among a block of pixels. Planar images, with or without alpha, use common offset
 * helpers for reads, sub-images and allocation; a packed form keeps two pixels in four bytes.
 * Chroma blocks are aligned to absolute coordinates, not to the image corner, and offsets, plane
 * sizes and cropping all depend on that same alignment. Reads work out offsets in 64 bits and test
 * them against the planes before touching a byte. New images cut their planes from one allocation,
 * while views check the caller's planes first.
 */
#include "lumora/pkg/image/ycbcr.h"

#include <utility>

#include "lumora/pkg/image/plane.h"

namespace lumora::image {
namespace {

// log2 of the chroma block's width and height.
struct Shift {
  int x, y;
};
// The 4:1:1 result {2, 0}, for example, means blocks of four pixels by one. A value outside the
// enum ends up as {0, 0}, the same as 4:4:4, so code that takes a ratio from a caller must reject
// unknown ones itself.
Shift ChromaShift(YCbCrSubsampleRatio ratio) {
  switch (ratio) {
    case YCbCrSubsampleRatio::k422:
      return {1, 0};
    case YCbCrSubsampleRatio::k420:
      return {1, 1};
    case YCbCrSubsampleRatio::k440:
      return {0, 1};
    case YCbCrSubsampleRatio::k411:
      return {2, 0};
    case YCbCrSubsampleRatio::k410:
      return {2, 1};
    case YCbCrSubsampleRatio::k444:
      break;
  }
  return {0, 0};
}

// Right shifts of signed values round towards minus infinity, so blocks stay aligned to absolute
// coordinates also left of or above the origin.
int64_t ChromaOffset(const YCbCrPlanes& p, int x, int y) {
  const Shift s = ChromaShift(p.SubsampleRatio);
  // Both coordinates are shifted before they are subtracted. With Min.X = 3 and halved width, x =
  // 4 gives 2 - 1 = 1, the next sample; shifting the difference would give 0 and pick the wrong
  // block.
  return ((int64_t{y} >> s.y) - (int64_t{p.Rect.Min.Y} >> s.y)) * p.CStride +
         ((int64_t{x} >> s.x) - (int64_t{p.Rect.Min.X} >> s.x));
}

int64_t LumaOffset(const YCbCrPlanes& p, int x, int y) {
  return (int64_t{y} - p.Rect.Min.Y) * p.YStride + (int64_t{x} - p.Rect.Min.X);
}

bool InPlane(int64_t off, std::span<uint8_t> plane) {
  return off >= 0 && off < static_cast<int64_t>(plane.size());
}

std::span<uint8_t> Tail(std::span<uint8_t> plane, int64_t off) {
  // An offset equal to the size is accepted and gives an empty tail.
  if (off < 0 || off > static_cast<int64_t>(plane.size())) return {};
  return plane.subspan(static_cast<std::size_t>(off));
}

// Narrows the planes of p to the part of its rectangle inside r; false when nothing is left.
bool SubPlanes(YCbCrPlanes& p, Rectangle r) {
  r = r.Intersect(p.Rect);
  if (r.Empty()) {
    p.Y = p.Cb = p.Cr = {};
    p.Rect = Rectangle{};
    return false;
  }
  // Both offsets are measured from the old corner, so they must be taken before Rect is replaced.
  // Strides stay as they are, since rows keep their distance. If the corner moves from x = 0 to 3
  // with halved width, Cb starts at sample 1; x = 4 then finds sample 1 of the tail, which is
  // sample 2 of the old plane.
  const int64_t yi = LumaOffset(p, r.Min.X, r.Min.Y);
  const int64_t ci = ChromaOffset(p, r.Min.X, r.Min.Y);
  p.Y = Tail(p.Y, yi);
  p.Cb = Tail(p.Cb, ci);
  p.Cr = Tail(p.Cr, ci);
  p.Rect = r;
  return true;
}

// Plane sizes in samples: w and h for luma and alpha, cw and ch for one chroma plane.
struct Layout {
  int64_t w, h, cw, ch;
};
Layout LayoutOf(Rectangle r, YCbCrSubsampleRatio ratio) {
  const Rectangle c = ChromaRect(r, ratio);
  return {internal::Width(r), internal::Height(r), internal::Width(c), internal::Height(c)};
}

int64_t TotalBytesOrNegative(const Layout& l, bool alpha) {
  // Cb and Cr are counted together as one plane of two bytes per sample. A 4 by 4 image at the
  // origin in 4:2:0 needs 16 + 8 bytes, or 40 in total with alpha.
  return internal::TotalBytesOrNegative(
      {{l.w, l.h, 1}, {l.cw, l.ch, 2}, {alpha ? l.w : 0, alpha ? l.h : 0, 1}});
}

// Fills p's planes from one fresh allocation; returns the bytes after the chroma planes.
std::span<uint8_t> Allocate(YCbCrPlanes& p, std::string_view who, Rectangle r,
                            YCbCrSubsampleRatio ratio, bool alpha) {
  const Layout l = LayoutOf(r, ratio);
  const int64_t n = TotalBytesOrNegative(l, alpha);
  // The size must be accepted before the casts and products below, which rely on the total fitting
  // in an int.
  if (n < 0) internal::PanicHugeOrNegative(who);
  const auto total = static_cast<std::size_t>(n);
  Bytes b = MakeBytes(total);
  const std::size_t yn = static_cast<std::size_t>(l.w * l.h);
  const std::size_t cn = static_cast<std::size_t>(l.cw * l.ch);
  // The planes follow one another without gaps. For 5 by 3 pixels at the origin in 4:2:0, Y takes
  // bytes 0 to 14, Cb 15 to 20 and Cr 21 to 26; alpha, if asked for, starts at 27.
  p.Y = b.span.subspan(0, yn);
  p.Cb = b.span.subspan(yn, cn);
  p.Cr = b.span.subspan(yn + cn, cn);
  p.YStride = static_cast<int>(l.w);
  p.CStride = static_cast<int>(l.cw);
  p.SubsampleRatio = ratio;
  p.Rect = r;
  p.Owner = std::move(b.owner);
  return b.span.subspan(yn + 2 * cn);
}

Error CheckPlanes(std::string_view what, std::span<uint8_t> y, std::span<uint8_t> cb,
                  std::span<uint8_t> cr, int ystride, int cstride, YCbCrSubsampleRatio ratio,
                  Rectangle r) {
  // This comes before LayoutOf, which would measure an unknown ratio as 4:4:4. As unsigned, a
  // negative value becomes large and fails the same comparison, which needs k410 to stay the
  // highest enumerator.
  if (static_cast<unsigned>(ratio) > static_cast<unsigned>(YCbCrSubsampleRatio::k410)) {
    return Errorf("image: {} with unknown subsampling ratio {}", what, static_cast<int>(ratio));
  }
  const Layout l = LayoutOf(r, ratio);
  if (Error err = internal::CheckPlane(what, y.size(), ystride, l.w, l.h, 1); err) return err;
  // Without pixels there is no chroma to read, so cb, cr and cstride are not examined.
  if (l.w <= 0 || l.h <= 0) return Error();
  if (Error err = internal::CheckPlane(what, cb.size(), cstride, l.cw, l.ch, 1); err) return err;
  return internal::CheckPlane(what, cr.size(), cstride, l.cw, l.ch, 1);
}

}  // namespace

std::string_view SubsampleRatioName(YCbCrSubsampleRatio r) {
  switch (r) {
    case YCbCrSubsampleRatio::k444:
      return "YCbCrSubsampleRatio444";
    case YCbCrSubsampleRatio::k422:
      return "YCbCrSubsampleRatio422";
    case YCbCrSubsampleRatio::k420:
      return "YCbCrSubsampleRatio420";
    case YCbCrSubsampleRatio::k440:
      return "YCbCrSubsampleRatio440";
    case YCbCrSubsampleRatio::k411:
      return "YCbCrSubsampleRatio411";
    case YCbCrSubsampleRatio::k410:
      return "YCbCrSubsampleRatio410";
  }
  return "YCbCrSubsampleRatioUnknown";
}

Rectangle ChromaRect(Rectangle r, YCbCrSubsampleRatio ratio) {
  // Rounding could turn an empty rectangle into a non-empty one: Min.X = Max.X = 1 with shift 1
  // would become 0 to 1.
  if (r.Empty()) return Rectangle{};
  const Shift s = ChromaShift(ratio);
  // The max edge rounds up: a partial block at the right or bottom still gets its sample.
  auto up = [](int v, int shift) {
    // The sum is made in 64 bits so that a v near INT_MAX does not overflow. With shift 1, x from
    // 1 to 3 becomes 0 to 2: two pixels that straddle two blocks need two samples.
    return static_cast<int>((int64_t{v} + (int64_t{1} << shift) - 1) >> shift);
  };
  return {{r.Min.X >> s.x, r.Min.Y >> s.y}, {up(r.Max.X, s.x), up(r.Max.Y, s.y)}};
}

// The result is narrowed to int and not checked against Rect or the plane; YCbCrAtChecked is the
// checked way to read.
int YCbCrPlanes::YOffset(int x, int y) const { return static_cast<int>(LumaOffset(*this, x, y)); }
int YCbCrPlanes::COffset(int x, int y) const { return static_cast<int>(ChromaOffset(*this, x, y)); }

bool YCbCrPlanes::YCbCrAtChecked(int x, int y, YCbCrColor& out) const {
  if (!Rect.Contains({x, y})) return false;
  const int64_t yi = LumaOffset(*this, x, y);
  const int64_t ci = ChromaOffset(*this, x, y);
  // Being inside Rect is not enough, because a plane can be shorter than Rect implies, for
  // instance after Tail returned an empty span. On false, out is left untouched.
  if (!InPlane(yi, Y) || !InPlane(ci, Cb) || !InPlane(ci, Cr)) return false;
  out = {Y[yi], Cb[ci], Cr[ci]};
  return true;
}

YCbCrColor YCbCr::YCbCrAt(int x, int y) const {
  YCbCrColor c;
  if (!YCbCrAtChecked(x, y, c)) return {};
  return c;
}

Color64 YCbCr::At(int x, int y) const {
  YCbCrColor c;
  // A missing pixel returns here, before conversion, so the result is an all-zero Color64 and not
  // whatever colour zero Y, Cb and Cr stand for.
  if (!YCbCrAtChecked(x, y, c)) return {};
  return c.ToColor64();
}

std::shared_ptr<YCbCr> YCbCr::SubImage(Rectangle r) const {
  auto sub = std::make_shared<YCbCr>(*this);
  // The result can be ignored: when nothing overlaps, SubPlanes has already emptied the planes and
  // the rectangle of the copy.
  SubPlanes(*sub, r);
  return sub;
}

int64_t YCbCrPacked::GroupOffset(int x, int y) const {
  // Four bytes serve the two pixels whose x differs only in the lowest bit. With Min.X = 1, x = 2
  // begins the second group, at byte 4 of the row, and Pix[0] starts the group that also covers x
  // = 0.
  return (int64_t{y} - Rect.Min.Y) * Stride + 4 * ((int64_t{x} >> 1) - (int64_t{Rect.Min.X} >> 1));
}

YCbCrColor YCbCrPacked::YCbCrAt(int x, int y) const {
  if (!Rect.Contains({x, y})) return {};
  const int64_t g = GroupOffset(x, y);
  if (g < 0 || g + 4 > static_cast<int64_t>(Pix.size())) return {};
  const uint8_t* p = Pix.data() + g;
  // Position in the group follows the absolute x, so an image with an odd left edge starts on the
  // second luma byte of its first group.
  const bool second = (x & 1) != 0;
  if (Order == YCbCrPackedOrder::UYVY) return {p[second ? 3 : 1], p[0], p[2]};
  return {p[second ? 2 : 0], p[1], p[3]};
}

Color64 YCbCrPacked::At(int x, int y) const {
  if (!Rect.Contains({x, y})) return {};
  // The tests of YCbCrAt are repeated because its zero result cannot be told from a stored zero
  // pixel, and a missing one must give zero without conversion.
  const int64_t g = GroupOffset(x, y);
  if (g < 0 || g + 4 > static_cast<int64_t>(Pix.size())) return {};
  return YCbCrAt(x, y).ToColor64();
}

Expected<std::shared_ptr<YCbCrPacked>> NewYCbCrPackedView(std::span<uint8_t> pix, int stride,
                                                          YCbCrPackedOrder order, Rectangle r,
                                                          std::shared_ptr<const void> owner) {
  if (order != YCbCrPackedOrder::YUY2 && order != YCbCrPackedOrder::UYVY) {
    return Unexpected(
        Errorf("image: YCbCrPacked with unknown byte order {}", static_cast<int>(order)));
  }
  // The 4:2:2 chroma width is the number of groups in a row, each checked as one 4-byte sample.
  // Pixels 1 to 3 touch two groups, so the row needs 8 bytes.
  const Layout l = LayoutOf(r, YCbCrSubsampleRatio::k422);
  if (Error err = internal::CheckPlane("YCbCrPacked", pix.size(), stride, l.cw, l.h, 4); err) {
    return Unexpected(err);
  }
  auto img = std::make_shared<YCbCrPacked>();
  img->Pix = pix;
  img->Stride = stride;
  img->Order = order;
  img->Rect = r;
  img->Owner = std::move(owner);
  return img;
}

int NYCbCrA::AOffset(int x, int y) const { return (y - Rect.Min.Y) * AStride + (x - Rect.Min.X); }

NYCbCrAColor NYCbCrA::NYCbCrAAt(int x, int y) const {
  YCbCrColor c;
  if (!YCbCrAtChecked(x, y, c)) return {};
  const int64_t ai = (int64_t{y} - Rect.Min.Y) * AStride + (int64_t{x} - Rect.Min.X);
  // A pixel whose alpha byte is missing reads as zero in full, even if its colour samples are
  // present.
  if (!InPlane(ai, A)) return {};
  return {c.Y, c.Cb, c.Cr, A[ai]};
}

Color64 NYCbCrA::At(int x, int y) const { return NYCbCrAAt(x, y).ToColor64(); }

std::shared_ptr<NYCbCrA> NYCbCrA::SubImage(Rectangle r) const {
  auto sub = std::make_shared<NYCbCrA>(*this);
  const Rectangle old = Rect;
  if (!SubPlanes(*sub, r)) {
    // SubPlanes knows nothing of the alpha plane, so it has to be emptied here.
    sub->A = {};
    return sub;
  }
  const Rectangle nr = sub->Rect;
  // The offset runs from the corner of this image to the clipped corner, in steps of AStride,
  // which may differ from YStride.
  sub->A = Tail(A, (int64_t{nr.Min.Y} - old.Min.Y) * AStride + (int64_t{nr.Min.X} - old.Min.X));
  return sub;
}

Error CheckNewYCbCrSize(Rectangle r, YCbCrSubsampleRatio ratio, bool alpha) {
  // Uses the same sum as Allocate, so a rectangle that passes is not refused by NewYCbCr or
  // NewNYCbCrA, provided ratio and alpha match the later call.
  if (TotalBytesOrNegative(LayoutOf(r, ratio), alpha) < 0) {
    return Errorf("image: rectangle {} has huge or negative dimensions", r);
  }
  return Error();
}

std::shared_ptr<YCbCr> NewYCbCr(Rectangle r, YCbCrSubsampleRatio ratio) {
  auto img = std::make_shared<YCbCr>();
  Allocate(*img, "NewYCbCr", r, ratio, false);
  return img;
}

std::shared_ptr<NYCbCrA> NewNYCbCrA(Rectangle r, YCbCrSubsampleRatio ratio) {
  auto img = std::make_shared<NYCbCrA>();
  img->A = Allocate(*img, "NewNYCbCrA", r, ratio, true);
  // YStride is set by Allocate, so this must follow it. Alpha has one sample per pixel, like luma.
  img->AStride = img->YStride;
  return img;
}

Expected<std::shared_ptr<YCbCr>> NewYCbCrView(std::span<uint8_t> y, std::span<uint8_t> cb,
                                              std::span<uint8_t> cr, int ystride, int cstride,
                                              YCbCrSubsampleRatio ratio, Rectangle r,
                                              std::shared_ptr<const void> owner) {
  if (Error err = CheckPlanes("YCbCr", y, cb, cr, ystride, cstride, ratio, r); err) {
    return Unexpected(err);
  }
  auto img = std::make_shared<YCbCr>();
  img->Y = y;
  img->Cb = cb;
  img->Cr = cr;
  img->YStride = ystride;
  img->CStride = cstride;
  img->SubsampleRatio = ratio;
  img->Rect = r;
  img->Owner = std::move(owner);
  return img;
}

Expected<std::shared_ptr<NYCbCrA>> NewNYCbCrAView(std::span<uint8_t> y, std::span<uint8_t> cb,
                                                  std::span<uint8_t> cr, std::span<uint8_t> a,
                                                  int ystride, int cstride, int astride,
                                                  YCbCrSubsampleRatio ratio, Rectangle r,
                                                  std::shared_ptr<const void> owner) {
  if (Error err = CheckPlanes("NYCbCrA", y, cb, cr, ystride, cstride, ratio, r); err) {
    return Unexpected(err);
  }
  // Alpha is never subsampled, so it is checked at the full size of r with its own stride.
  if (Error err = internal::CheckPlane("NYCbCrA alpha", a.size(), astride, internal::Width(r),
                                       internal::Height(r), 1);
      err) {
    return Unexpected(err);
  }
  auto img = std::make_shared<NYCbCrA>();
  img->Y = y;
  img->Cb = cb;
  img->Cr = cr;
  img->A = a;
  img->YStride = ystride;
  img->CStride = cstride;
  img->AStride = astride;
  img->SubsampleRatio = ratio;
  img->Rect = r;
  // A single owner has to keep the memory of the four planes alive, even when they come from
  // separate buffers.
  img->Owner = std::move(owner);
  return img;
}

}  // namespace lumora::image
