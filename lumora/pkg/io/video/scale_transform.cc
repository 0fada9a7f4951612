// The scaling transform: every frame to one size, into storage that the reader keeps.

#include <memory>
#include <utility>

#include "lumora/base/error.h"
#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/video/convert.h"
#include "lumora/pkg/io/video/scale.h"

namespace lumora::video {
namespace {

// A gray view of one plane of a YCbCr image.
image::Gray PlaneView(std::span<uint8_t> pix, int stride, image::Rectangle rect) {
  // The view shares `pix` with the image it came from and copies no pixels, so scaling into a view
  // writes straight into that image's plane.
  image::Gray g;
  g.Pix = pix;
  g.Stride = stride;
  g.Rect = rect;
  return g;
}

bool IsFast(const Scaler& s) {
  return dynamic_cast<const FastNearestNeighbor*>(&s) != nullptr ||
         dynamic_cast<const FastBoxSampling*>(&s) != nullptr;
}

// Keeps one output image per colour layout, allocated on first use. Successive frames of the same
// layout land in the same pixels, so a caller that needs a frame after the next Read must copy it.
class scaleReader final : public Reader {
 public:
  scaleReader(ReaderPtr r, int width, int height, const Scaler& scaler)
      : r_(std::move(r)), rect_(image::Rect(0, 0, width, height)), scaler_(scaler) {
    // A constructor has no result to carry the error, so it is stored, and each Read then returns
    // it without pulling a frame from `r_`.
    if (width <= 0 || height <= 0 || image::CheckNewSize(rect_, 4)) {
      sizeErr_ = Errorf("video: Scale: cannot scale to {}x{}", width, height);
    }
  }

  ReadResult Read() override {
    if (sizeErr_) return {nullptr, NoRelease, sizeErr_};
    ReadResult in = r_->Read();
    if (in.err) {
      in.release();
      return {nullptr, NoRelease, in.err};
    }
    if (in.value == nullptr) {
      in.release();
      return {nullptr, NoRelease, NewError("video: Scale: no image")};
    }
    if (in.value->Bounds().Empty()) {
      in.release();
      return {nullptr, NoRelease,
              Errorf("video: Scale: frame with the empty rectangle {}", in.value->Bounds())};
    }
    ImagePtr out = ScaleFrame(*in.value);
    // The source pixels are read during scaling, so the release has to come after ScaleFrame. The
    // result lies in this reader's own storage and needs no release.
    in.release();
    return {std::move(out), NoRelease, {}};
  }

 private:
  ImagePtr ScaleFrame(const image::Image& src) {
    switch (src.kind()) {
      case image::Kind::YCbCr:
        return ScaleYCbCr(static_cast<const image::YCbCr&>(src));
      case image::Kind::YCbCrPacked:
        // Scaled plane by plane as 4:2:2, like a planar frame.
        imageToYCbCr(&planar_, src);
        // Any other ratio leaves the switch and takes the RGBA path below.
        if (planar_.SubsampleRatio == image::YCbCrSubsampleRatio::k422) return ScaleYCbCr(planar_);
        break;
      case image::Kind::Gray:
        if (gray_ == nullptr) gray_ = image::NewGray(rect_);
        scaler_.Scale(*gray_, rect_, src, src.Bounds(), Op::Src, nullptr);
        return gray_;
      default:
        break;
    }
    if (rgba_ == nullptr) rgba_ = image::NewRGBA(rect_);
    const image::Image* from = &src;
    // The two fast scalers get non-RGBA input converted to RGBA first; other scalers read the
    // source image directly.
    if (src.kind() != image::Kind::RGBA && IsFast(scaler_)) {
      imageToRGBA(&scratch_, src);
      from = &scratch_;
    }
    scaler_.Scale(*rgba_, rect_, *from, from->Bounds(), Op::Src, nullptr);
    return rgba_;
  }

  ImagePtr ScaleYCbCr(const image::YCbCr& src) {
    // `rect_` never changes, so only a new subsample ratio forces a reallocation.
    if (ycc_ == nullptr || ycc_->SubsampleRatio != src.SubsampleRatio) {
      ycc_ = image::NewYCbCr(rect_, src.SubsampleRatio);
    }
    // Chroma planes have their own size: at 4:2:2, a 640x480 frame has 320x480 chroma, so each
    // plane is scaled between its own pair of rectangles.
    const image::Rectangle sc = image::ChromaRect(src.Rect, src.SubsampleRatio);
    const image::Rectangle dc = image::ChromaRect(rect_, src.SubsampleRatio);
    struct PlanePair {
      image::Gray dst, src;
    };
    PlanePair planes[3] = {
        {PlaneView(ycc_->Y, ycc_->YStride, rect_), PlaneView(src.Y, src.YStride, src.Rect)},
        {PlaneView(ycc_->Cb, ycc_->CStride, dc), PlaneView(src.Cb, src.CStride, sc)},
        {PlaneView(ycc_->Cr, ycc_->CStride, dc), PlaneView(src.Cr, src.CStride, sc)},
    };
    for (PlanePair& p : planes) {
      scaler_.Scale(p.dst, p.dst.Rect, p.src, p.src.Rect, Op::Src, nullptr);
    }
    return ycc_;
  }

  ReaderPtr r_;
  image::Rectangle rect_;
  // Held by reference, here and in the lambda that Scale returns, so the scaler must outlive both.
  const Scaler& scaler_;
  Error sizeErr_;
  std::shared_ptr<image::YCbCr> ycc_;
  std::shared_ptr<image::Gray> gray_;
  std::shared_ptr<image::RGBA> rgba_;
  image::RGBA scratch_;
  image::YCbCr planar_;  // the planes of interleaved frames
};

}  // namespace

TransformFunc Scale(int width, int height, const Scaler& scaler) {
  return [width, height, &scaler](ReaderPtr r) -> ReaderPtr {
    return std::make_shared<scaleReader>(std::move(r), width, height, scaler);
  };
}

}  // namespace lumora::video
