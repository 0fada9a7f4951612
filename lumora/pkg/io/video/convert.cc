#include "lumora/pkg/io/video/convert.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/panic.h"
#include "lumora/pkg/io/video/kernels.h"

namespace lumora::video {

namespace {

using image::YCbCrSubsampleRatio;

// Storage that a converter allocated for one destination image. The deleter records which image
// it was made for, so that a destination recognises its own array (and only its own: an image
// that merely describes another converter's planes never writes into them).
struct OwnedDeleter {
  const void* holder;
  void operator()(std::vector<uint8_t>* v) const { delete v; }
};

// The array of at least n bytes that `holder` owns through `owner`, reusing it when it has room,
// else a fresh one of exactly n bytes that `owner` then holds.
std::span<uint8_t> OwnedArray(std::shared_ptr<const void>& owner, const void* holder, size_t n) {
  const OwnedDeleter* d = std::get_deleter<OwnedDeleter>(owner);
  if (d != nullptr && d->holder == holder) {
    // Made non-const by us, below.
    auto* v =
        const_cast<std::vector<uint8_t>*>(static_cast<const std::vector<uint8_t>*>(owner.get()));
    if (v->size() >= n) return {v->data(), n};
  }
  auto* v = new std::vector<uint8_t>(n);
  owner = std::shared_ptr<std::vector<uint8_t>>(v, OwnedDeleter{holder});
  return {v->data(), n};
}

// True when a plane of `size` bytes holds `rows` rows of `rowBytes` bytes, `stride` apart.
bool PlaneHolds(size_t size, int64_t stride, int64_t rowBytes, int64_t rows) {
  if (rows <= 0 || rowBytes <= 0) return true;
  if (stride < rowBytes) return false;
  return (rows - 1) * stride + rowBytes <= static_cast<int64_t>(size);
}

bool ChromaHolds(const image::YCbCr& img) {
  const image::Rectangle c = image::ChromaRect(img.Rect, img.SubsampleRatio);
  return PlaneHolds(img.Cb.size(), img.CStride, c.Dx(), c.Dy()) &&
         PlaneHolds(img.Cr.size(), img.CStride, c.Dx(), c.Dy());
}

bool LumaHolds(const image::YCbCr& img) {
  return PlaneHolds(img.Y.size(), img.YStride, img.Rect.Dx(), img.Rect.Dy());
}

template <typename T>
bool PackedHolds(const image::Image& img) {
  const auto& p = static_cast<const T&>(img);
  if (p.Rect.Empty()) return true;
  return PlaneHolds(p.Pix.size(), p.Stride, int64_t{p.Rect.Dx()} * T::kPixelSize, p.Rect.Dy());
}

// False when an image of a kind with one pixel plane has a plane too short for its rectangle
// (such an image reads as zero where its plane ends, but converting it would allocate for the
// whole rectangle).
bool PlanesHold(const image::Image& img) {
  using image::Kind;
  switch (img.kind()) {
    case Kind::RGBA:
      return PackedHolds<image::RGBA>(img);
    case Kind::RGBA64:
      return PackedHolds<image::RGBA64>(img);
    case Kind::NRGBA:
      return PackedHolds<image::NRGBA>(img);
    case Kind::NRGBA64:
      return PackedHolds<image::NRGBA64>(img);
    case Kind::Gray:
      return PackedHolds<image::Gray>(img);
    case Kind::Gray16:
      return PackedHolds<image::Gray16>(img);
    case Kind::Alpha:
      return PackedHolds<image::Alpha>(img);
    case Kind::Alpha16:
      return PackedHolds<image::Alpha16>(img);
    case Kind::CMYK:
      return PackedHolds<image::CMYK>(img);
    case Kind::Paletted:
      return PackedHolds<image::Paletted>(img);
    case Kind::YCbCrPacked: {
      const auto& p = static_cast<const image::YCbCrPacked&>(img);
      if (p.Rect.Empty()) return true;
      const image::Rectangle c = image::ChromaRect(p.Rect, YCbCrSubsampleRatio::k422);
      return PlaneHolds(p.Pix.size(), p.Stride, int64_t{4} * c.Dx(), p.Rect.Dy());
    }
    default:
      return true;
  }
}

uint8_t TopByte(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// The per-pixel path for kinds without a kernel: reads through At, so it stays inside the source
// planes whatever their fields say.
void GenericToYCbCr(image::YCbCr& dst, const image::Image& src) {
  const image::Rectangle r = src.Bounds();
  const int w = r.Dx();
  for (int yi = 0; yi < r.Dy(); ++yi) {
    for (int xi = 0; xi < w; ++xi) {
      const image::Color64 c = src.At(r.Min.X + xi, r.Min.Y + yi);
      const image::YCbCrColor ycc = image::RGBToYCbCr(TopByte(c.R), TopByte(c.G), TopByte(c.B));
      const size_t i = size_t(yi) * w + xi;
      dst.Y[i] = ycc.Y;
      dst.Cb[i] = ycc.Cb;
      dst.Cr[i] = ycc.Cr;
    }
  }
}

// Splits interleaved 4:2:2 into dst's 4:2:2 planes (strides YStride and CStride, starting at the
// pixel Rect.Min and its chroma block). The planes must hold the rectangle.
void SplitPacked(image::YCbCr& dst, const image::YCbCrPacked& src) {
  const image::Rectangle r = src.Rect;
  const bool uyvy = src.Order == image::YCbCrPackedOrder::UYVY;
  if ((r.Min.X & 1) == 0) {
    packedToI422(dst.Y.data(), dst.YStride, dst.Cb.data(), dst.Cr.data(), dst.CStride,
                 src.Pix.data(), src.Stride, r.Dx(), r.Dy(), uyvy);
    return;
  }
  // The rectangle starts at the second pixel of a group: sample by sample.
  for (int yi = 0; yi < r.Dy(); ++yi) {
    for (int x = r.Min.X; x < r.Max.X; ++x) {
      const image::YCbCrColor c = src.YCbCrAt(x, r.Min.Y + yi);
      dst.Y[size_t(yi) * dst.YStride + (x - r.Min.X)] = c.Y;
      const size_t ci = size_t(yi) * dst.CStride + size_t((x >> 1) - (r.Min.X >> 1));
      dst.Cb[ci] = c.Cb;
      dst.Cr[ci] = c.Cr;
    }
  }
}

void GenericToRGBA(image::RGBA& dst, const image::Image& src) {
  const image::Rectangle r = src.Bounds();
  const int w = r.Dx();
  for (int yi = 0; yi < r.Dy(); ++yi) {
    for (int xi = 0; xi < w; ++xi) {
      const image::Color64 c = src.At(r.Min.X + xi, r.Min.Y + yi);
      uint8_t* p = dst.Pix.data() + 4 * (size_t(yi) * w + xi);
      p[0] = TopByte(c.R);
      p[1] = TopByte(c.G);
      p[2] = TopByte(c.B);
      p[3] = TopByte(c.A);
    }
  }
}

// The average of the samples of one chroma block that lie inside the image: rows r0 .. r0+nr-1
// and columns c0 .. c0+nc-1 of the source plane, nr and nc each 1 or 2.
uint8_t BlockAverage(const uint8_t* plane, int stride, int r0, int nr, int c0, int nc) {
  unsigned sum = 0;
  for (int r = r0; r < r0 + nr; ++r) {
    for (int c = c0; c < c0 + nc; ++c) sum += plane[size_t(r) * stride + c];
  }
  const int count = nr * nc;
  return static_cast<uint8_t>(sum >> (count == 4 ? 2 : count == 2 ? 1 : 0));
}

// How one axis of a rectangle splits into chroma blocks of two samples aligned to even
// coordinates: a lone first sample when the rectangle starts odd, `pairs` full blocks, and a lone
// last sample when what is left is odd.
struct Halves {
  int lead, pairs, trail;
};
Halves Split(int min, int length) {
  const int lead = (min & 1) != 0 && length > 0 ? 1 : 0;
  const int rest = length - lead;
  return {lead, rest / 2, rest % 2};
}

// Reduces 4:4:4 chroma planes (one sample per pixel of `rect`) into 4:2:0 planes of stride
// `dstStride`.
void Reduce444(const uint8_t* cb, const uint8_t* cr, int stride, image::Rectangle rect,
               uint8_t* dcb, uint8_t* dcr, int dstStride) {
  const Halves hx = Split(rect.Min.X, rect.Dx());
  const Halves hy = Split(rect.Min.Y, rect.Dy());
  const size_t srcAt = size_t(hy.lead) * stride + hx.lead;
  const size_t dstAt = size_t(hy.lead) * dstStride + hx.lead;
  i444ToI420(dcb + dstAt, dcr + dstAt, dstStride, cb + srcAt, cr + srcAt, stride, hx.pairs,
             hy.pairs);
  // The partial blocks along the edges.
  const int cols = hx.lead + hx.pairs + hx.trail;
  const int rows = hy.lead + hy.pairs + hy.trail;
  auto block = [&](int br, int bc) {
    const int r0 = br == 0 ? 0 : hy.lead + 2 * (br - hy.lead);
    const int nr = (br == 0 && hy.lead) || br == hy.lead + hy.pairs ? 1 : 2;
    const int c0 = bc == 0 ? 0 : hx.lead + 2 * (bc - hx.lead);
    const int nc = (bc == 0 && hx.lead) || bc == hx.lead + hx.pairs ? 1 : 2;
    dcb[size_t(br) * dstStride + bc] = BlockAverage(cb, stride, r0, nr, c0, nc);
    dcr[size_t(br) * dstStride + bc] = BlockAverage(cr, stride, r0, nr, c0, nc);
  };
  const int lastPairRow = hy.lead + hy.pairs, lastPairCol = hx.lead + hx.pairs;
  for (int br = 0; br < rows; ++br) {
    const bool edgeRow = (br == 0 && hy.lead) || br >= lastPairRow;
    if (edgeRow) {
      for (int bc = 0; bc < cols; ++bc) block(br, bc);
      continue;
    }
    if (hx.lead) block(br, 0);
    if (hx.trail) block(br, lastPairCol);
  }
}

// Reduces 4:2:2 chroma planes (`cols` samples per row, one row per pixel row of `rect`) into
// 4:2:0 planes of stride `dstStride`.
void Reduce422(const uint8_t* cb, const uint8_t* cr, int stride, int cols, image::Rectangle rect,
               uint8_t* dcb, uint8_t* dcr, int dstStride) {
  const Halves hy = Split(rect.Min.Y, rect.Dy());
  auto copyRow = [&](int dstRow, int srcRow) {
    std::memcpy(dcb + size_t(dstRow) * dstStride, cb + size_t(srcRow) * stride, size_t(cols));
    std::memcpy(dcr + size_t(dstRow) * dstStride, cr + size_t(srcRow) * stride, size_t(cols));
  };
  if (hy.lead) copyRow(0, 0);
  const size_t srcAt = size_t(hy.lead) * stride;
  const size_t dstAt = size_t(hy.lead) * dstStride;
  i422ToI420(dcb + dstAt, dcr + dstAt, dstStride, cb + srcAt, cr + srcAt, stride, cols, hy.pairs);
  if (hy.trail) copyRow(hy.lead + hy.pairs, rect.Dy() - 1);
}

class toI420Reader final : public Reader {
 public:
  explicit toI420Reader(ReaderPtr r) : r_(std::move(r)) {}

  ReadResult Read() override {
    ReadResult in = r_->Read();  // the wrapped release function is dropped
    if (in.err) return {nullptr, NoRelease, in.err};
    if (in.value == nullptr) return {nullptr, NoRelease, NewError("ToI420: no image")};
    const image::Image& src = *in.value;

    const image::YCbCr* ycc = nullptr;
    if (src.kind() == image::Kind::YCbCr) {
      ycc = static_cast<const image::YCbCr*>(&src);
    } else {
      if (!PlanesHold(src)) return TooShort(src.Bounds());
      if (src.kind() == image::Kind::RGBA && !src.Bounds().Empty()) {
        FromRGBA(static_cast<const image::RGBA&>(src));
        return {yuvImg_, NoRelease, {}};
      }
      if (src.kind() == image::Kind::YCbCrPacked && !src.Bounds().Empty() &&
          (src.Bounds().Min.X & 1) == 0) {
        FromPacked(static_cast<const image::YCbCrPacked&>(src));
        return {yuvImg_, NoRelease, {}};
      }
      imageToYCbCr(&scratch_, src);
      ycc = &scratch_;
    }
    switch (ycc->SubsampleRatio) {
      case YCbCrSubsampleRatio::k420:
        *yuvImg_ = *ycc;
        return {yuvImg_, NoRelease, {}};
      case YCbCrSubsampleRatio::k444:
      case YCbCrSubsampleRatio::k422:
        break;
      default:
        return {nullptr, NoRelease, Errorf("unsupported pixel format: {}", ycc->SubsampleRatio)};
    }
    if (!LumaHolds(*ycc) || !ChromaHolds(*ycc)) return TooShort(ycc->Rect);
    Reduce(*ycc);
    return {yuvImg_, NoRelease, {}};
  }

 private:
  static ReadResult TooShort(image::Rectangle r) {
    return {nullptr, NoRelease, Errorf("ToI420: planes too short for the rectangle {}", r)};
  }

  // A fresh array of at least n bytes in `array` unless the one there has room. An image handed
  // out earlier keeps a replaced array alive.
  static uint8_t* Room(std::shared_ptr<std::vector<uint8_t>>& array, size_t n) {
    if (array == nullptr || array->size() < n) array = std::make_shared<std::vector<uint8_t>>(n);
    return array->data();
  }

  // The same bytes as imageToYCbCr followed by the 4:4:4 reduction. The full 2x2 blocks go
  // through rgbaToI420 in one pass; a lone first or last row, and the lone columns of odd edges,
  // go through rgbaToI444 into a small buffer and the 4:4:4 reduction.
  void FromRGBA(const image::RGBA& src) {
    const image::Rectangle rect = src.Rect;
    const int w = rect.Dx();
    const Planes420 out = Own420(rect);
    uint8_t *y = out.y, *dcb = out.cb, *dcr = out.cr;
    const int cs = out.chroma.Dx();
    rows_.resize(4 * size_t(w));
    uint8_t* tcb = rows_.data();
    uint8_t* tcr = tcb + 2 * size_t(w);
    const uint8_t* pix = src.Pix.data();

    const Halves hx = Split(rect.Min.X, w);
    const Halves hy = Split(rect.Min.Y, rect.Dy());
    // Rows [row, row + count) and columns [col, col + cols) of the rectangle, through 4:4:4.
    auto through444 = [&](int row, int count, int col, int cols, int chromaRow, int chromaCol) {
      rgbaToI444(y + size_t(row) * w + col, tcb, tcr, w, w,
                 pix + size_t(row) * src.Stride + 4 * size_t(col), src.Stride, cols, count);
      const int x0 = rect.Min.X + col, y0 = rect.Min.Y + row;
      Reduce444(tcb, tcr, w, image::Rect(x0, y0, x0 + cols, y0 + count),
                dcb + size_t(chromaRow) * cs + chromaCol, dcr + size_t(chromaRow) * cs + chromaCol,
                cs);
    };
    int row = 0, chromaRow = 0;
    if (hy.lead) through444(row++, 1, 0, w, chromaRow++, 0);
    if (hy.pairs > 0) {
      const size_t at = size_t(chromaRow) * cs + hx.lead;
      rgbaToI420(y + size_t(row) * w + hx.lead, w, dcb + at, dcr + at, cs,
                 pix + size_t(row) * src.Stride + 4 * size_t(hx.lead), src.Stride, hx.pairs,
                 hy.pairs);
      for (int i = 0; i < hy.pairs; ++i) {
        if (hx.lead) through444(row + 2 * i, 2, 0, 1, chromaRow + i, 0);
        if (hx.trail) through444(row + 2 * i, 2, w - 1, 1, chromaRow + i, hx.lead + hx.pairs);
      }
      row += 2 * hy.pairs;
      chromaRow += hy.pairs;
    }
    if (hy.trail) through444(row, 1, 0, w, chromaRow, 0);
    Publish420(rect, {y, size_t(w) * rect.Dy()}, w, dcb, dcr, image::JoinOwners(luma_, chroma_));
  }

  // The same bytes as splitting into 4:2:2 and then Reduce422, in one pass over the groups: row
  // pairs are averaged, a lone first or last row (odd edges) keeps its chroma as it is. The
  // rectangle starts at an even x, so each row starts at a group.
  void FromPacked(const image::YCbCrPacked& src) {
    const image::Rectangle rect = src.Rect;
    const int w = rect.Dx();
    const Planes420 out = Own420(rect);
    uint8_t *y = out.y, *dcb = out.cb, *dcr = out.cr;
    const image::Rectangle& c = out.chroma;
    const bool uyvy = src.Order == image::YCbCrPackedOrder::UYVY;
    const Halves hy = Split(rect.Min.Y, rect.Dy());
    const uint8_t* s = src.Pix.data();
    const auto cs = static_cast<size_t>(c.Dx());
    if (hy.lead) packedToI422(y, w, dcb, dcr, c.Dx(), s, src.Stride, w, 1, uyvy);
    const int first = hy.lead;
    packedToI420(y + size_t(first) * w, w, dcb + size_t(first) * cs, dcr + size_t(first) * cs,
                 c.Dx(), s + size_t(first) * src.Stride, src.Stride, w, hy.pairs, uyvy);
    if (hy.trail) {
      const int row = rect.Dy() - 1, chromaRow = hy.lead + hy.pairs;
      packedToI422(y + size_t(row) * w, w, dcb + size_t(chromaRow) * cs,
                   dcr + size_t(chromaRow) * cs, c.Dx(), s + size_t(row) * src.Stride, src.Stride,
                   w, 1, uyvy);
    }
    Publish420(rect, {y, size_t(w) * rect.Dy()}, w, dcb, dcr, image::JoinOwners(luma_, chroma_));
  }

  // Fills yuvImg_ with ycc's Y plane and a 4:2:0 reduction of its chroma into chroma_.
  void Reduce(const image::YCbCr& ycc) {
    const image::Rectangle rect = ycc.Rect;
    if (rect.Empty()) {
      image::YCbCr& out = *yuvImg_;
      out = image::YCbCr();
      out.SubsampleRatio = YCbCrSubsampleRatio::k420;
      out.Rect = rect;
      return;
    }
    const Planes420 out = OwnChroma420(rect);
    const int cs = out.chroma.Dx();
    if (ycc.SubsampleRatio == YCbCrSubsampleRatio::k444) {
      Reduce444(ycc.Cb.data(), ycc.Cr.data(), ycc.CStride, rect, out.cb, out.cr, cs);
    } else {
      Reduce422(ycc.Cb.data(), ycc.Cr.data(), ycc.CStride, cs, rect, out.cb, out.cr, cs);
    }
    Publish420(rect, ycc.Y, ycc.YStride, out.cb, out.cr, image::JoinOwners(ycc.Owner, chroma_));
  }

  // 4:2:0 planes for `rect` in this reader's arrays (see Room): the chroma planes, each
  // chroma.Dx() samples a row, one after the other in chroma_; with Own420 also the Y plane, of
  // stride rect.Dx(), in luma_.
  struct Planes420 {
    image::Rectangle chroma;
    uint8_t* y = nullptr;
    uint8_t* cb = nullptr;
    uint8_t* cr = nullptr;
  };
  Planes420 OwnChroma420(image::Rectangle rect) {
    Planes420 p{image::ChromaRect(rect, YCbCrSubsampleRatio::k420)};
    const size_t n = ChromaSize(p.chroma);
    p.cb = Room(chroma_, 2 * n);
    p.cr = p.cb + n;
    return p;
  }
  Planes420 Own420(image::Rectangle rect) {
    Planes420 p = OwnChroma420(rect);
    p.y = Room(luma_, size_t(rect.Dx()) * rect.Dy());
    return p;
  }
  static size_t ChromaSize(image::Rectangle chroma) { return size_t(chroma.Dx()) * chroma.Dy(); }

  // Makes yuvImg_ the 4:2:0 image of `rect` over `y` and the chroma planes made by OwnChroma420.
  void Publish420(image::Rectangle rect, std::span<uint8_t> y, int yStride, uint8_t* cb,
                  uint8_t* cr, std::shared_ptr<const void> owner) {
    const image::Rectangle c = image::ChromaRect(rect, YCbCrSubsampleRatio::k420);
    const size_t n = ChromaSize(c);
    image::YCbCr& out = *yuvImg_;
    out.Y = y;
    out.YStride = yStride;
    out.Cb = {cb, n};
    out.Cr = {cr, n};
    out.CStride = c.Dx();
    out.SubsampleRatio = YCbCrSubsampleRatio::k420;
    out.Rect = rect;
    out.Owner = std::move(owner);
  }

  const ReaderPtr r_;
  const std::shared_ptr<image::YCbCr> yuvImg_ = std::make_shared<image::YCbCr>();
  image::YCbCr scratch_;  // planes of non-YCbCr frames
  std::shared_ptr<std::vector<uint8_t>> chroma_;
  std::shared_ptr<std::vector<uint8_t>> luma_;  // the Y plane of RGBA and packed frames
  std::vector<uint8_t> rows_;                   // 4:4:4 chroma of one row pair
};

}  // namespace

ReaderPtr ToI420(ReaderPtr r) { return std::make_shared<toI420Reader>(std::move(r)); }

void imageToYCbCr(image::YCbCr* dst, const image::Image& src) {
  if (dst == nullptr) Panic("dst can't be nil");
  if (src.kind() == image::Kind::YCbCr) {
    *dst = static_cast<const image::YCbCr&>(src);
    return;
  }
  const image::Rectangle r = src.Bounds();
  const int w = r.Empty() ? 0 : r.Dx();
  const int h = r.Empty() ? 0 : r.Dy();
  const size_t n = size_t(w) * h;
  if (src.kind() == image::Kind::YCbCrPacked && PlanesHold(src)) {
    const image::Rectangle c = image::ChromaRect(r, YCbCrSubsampleRatio::k422);
    const size_t cn = size_t(c.Dx()) * c.Dy();
    std::span<uint8_t> all = OwnedArray(dst->Owner, dst, n + 2 * cn);
    dst->Y = all.subspan(0, n);
    dst->Cb = all.subspan(n, cn);
    dst->Cr = all.subspan(n + cn, cn);
    dst->YStride = w;
    dst->CStride = c.Dx();
    dst->SubsampleRatio = YCbCrSubsampleRatio::k422;
    dst->Rect = r;
    if (n != 0) SplitPacked(*dst, static_cast<const image::YCbCrPacked&>(src));
    return;
  }
  std::span<uint8_t> all = OwnedArray(dst->Owner, dst, 3 * n);
  dst->Y = all.subspan(0, n);
  dst->Cb = all.subspan(n, n);
  dst->Cr = all.subspan(2 * n, n);
  dst->YStride = w;
  dst->CStride = w;
  dst->SubsampleRatio = YCbCrSubsampleRatio::k444;
  dst->Rect = r;
  if (n == 0) return;
  if (src.kind() == image::Kind::RGBA) {
    const auto& rgba = static_cast<const image::RGBA&>(src);
    if (PlaneHolds(rgba.Pix.size(), rgba.Stride, int64_t{4} * w, h)) {
      rgbaToI444(dst->Y.data(), dst->Cb.data(), dst->Cr.data(), w, w, rgba.Pix.data(), rgba.Stride,
                 w, h);
      return;
    }
  }
  GenericToYCbCr(*dst, src);
}

void imageToRGBA(image::RGBA* dst, const image::Image& src) {
  if (dst == nullptr) Panic("dst can't be nil");
  if (src.kind() == image::Kind::RGBA) {
    *dst = static_cast<const image::RGBA&>(src);
    return;
  }
  const image::Rectangle r = src.Bounds();
  const int w = r.Empty() ? 0 : r.Dx();
  const int h = r.Empty() ? 0 : r.Dy();
  const size_t n = size_t(w) * h;
  dst->Pix = OwnedArray(dst->Owner, dst, 4 * n);
  dst->Stride = 4 * w;
  dst->Rect = r;
  if (n == 0) return;
  if (src.kind() == image::Kind::YCbCr) {
    const auto& ycc = static_cast<const image::YCbCr&>(src);
    if (ycc.SubsampleRatio == YCbCrSubsampleRatio::k444 && LumaHolds(ycc) && ChromaHolds(ycc)) {
      i444ToRGBA(dst->Pix.data(), 4 * w, ycc.Y.data(), ycc.Cb.data(), ycc.Cr.data(), ycc.YStride,
                 ycc.CStride, w, h);
      return;
    }
  }
  GenericToRGBA(*dst, src);
}

}  // namespace lumora::video
