// MJPEG frames: one complete JPEG each, decoded by libjpeg-turbo's TurboJPEG API.

#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <span>

#include "lumora/pkg/frame/decoder.h"
#include "lumora/pkg/frame/jpeg_raw.h"
#include "lumora/pkg/frame/planes.h"
#include "lumora/pkg/image/cmyk.h"
#include "lumora/pkg/image/gray.h"
#include "lumora/pkg/image/rgba.h"
#include "lumora/pkg/image/ycbcr.h"

namespace lumora::frame {
namespace {

using image::YCbCrSubsampleRatio;

// Corrupt data is an error, not a grey-filled image; progressive JPEGs with absurd scan counts
// are refused rather than decoded for minutes.
constexpr int kFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

video::ReadResult fail(Error err) { return {nullptr, NoRelease, std::move(err)}; }

// A decompressor for one frame. libjpeg keeps the tables of one image for the next (for
// abbreviated streams), and libjpeg-turbo does not always reset a handle after a failure, so a
// shared handle would let one frame change how the next decodes. A handle costs well under a
// microsecond to make.
class Decompressor {
 public:
  Decompressor() : h_(tjInitDecompress()) {}
  ~Decompressor() {
    if (h_ != nullptr) tjDestroy(h_);
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  tjhandle get() const { return h_; }
  Error fail() const { return NewError(tjGetErrorStr2(h_)); }

 private:
  tjhandle h_;
};

bool ratioOf(int subsamp, YCbCrSubsampleRatio* ratio) {
  switch (subsamp) {
    case TJSAMP_444:
      *ratio = YCbCrSubsampleRatio::k444;
      return true;
    case TJSAMP_422:
      *ratio = YCbCrSubsampleRatio::k422;
      return true;
    case TJSAMP_420:
      *ratio = YCbCrSubsampleRatio::k420;
      return true;
    case TJSAMP_440:
      *ratio = YCbCrSubsampleRatio::k440;
      return true;
    case TJSAMP_411:
      *ratio = YCbCrSubsampleRatio::k411;
      return true;
    default:
      return false;
  }
}

template <typename T>
video::ReadResult result(Expected<std::shared_ptr<T>> img) {
  if (!img) return fail(img.error());
  return {std::move(*img), NoRelease, {}};
}

// Straight into the planes of a YCbCr image at the JPEG's own subsampling.
video::ReadResult decodeYCbCr(const Decompressor& d, std::span<const uint8_t> jpeg, int w, int hgt,
                              int subsamp, YCbCrSubsampleRatio ratio) {
  const int yw = tjPlaneWidth(0, w, subsamp), yh = tjPlaneHeight(0, hgt, subsamp);
  const int cw = tjPlaneWidth(1, w, subsamp), ch = tjPlaneHeight(1, hgt, subsamp);
  if (yw < 0 || yh < 0 || cw < 0 || ch < 0) return fail(d.fail());
  const size_t ysize = size_t(yw) * size_t(yh), csize = size_t(cw) * size_t(ch);
  std::shared_ptr<uint8_t[]> buf = AllocatePlanes(ysize + 2 * csize);
  std::span<uint8_t> all(buf.get(), ysize + 2 * csize);
  std::span<uint8_t> y = all.first(ysize), cb = all.subspan(ysize, csize),
                     cr = all.subspan(ysize + csize, csize);
  unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
  int strides[3] = {yw, cw, cw};
  if (tjDecompressToYUVPlanes(d.get(), jpeg.data(), jpeg.size(), planes, w, strides, hgt, kFlags) !=
      0) {
    return fail(d.fail());
  }
  return result(
      image::NewYCbCrView(y, cb, cr, yw, cw, ratio, image::Rect(0, 0, w, hgt), std::move(buf)));
}

// Into the one plane of a packed kind: Gray, RGBA (for JPEGs stored as RGB) or CMYK.
template <typename View>
video::ReadResult decodePacked(const Decompressor& d, std::span<const uint8_t> jpeg, int w, int hgt,
                               int pixelFormat, View makeView) {
  const int pixel = tjPixelSize[pixelFormat];
  const int stride = w * pixel;
  const size_t size = size_t(stride) * size_t(hgt);
  std::shared_ptr<uint8_t[]> buf = AllocatePlanes(size);
  std::span<uint8_t> pix(buf.get(), size);
  if (tjDecompress2(d.get(), jpeg.data(), jpeg.size(), pix.data(), w, stride, hgt, pixelFormat,
                    kFlags) != 0) {
    return fail(d.fail());
  }
  return result(makeView(pix, stride, image::Rect(0, 0, w, hgt), std::move(buf)));
}

}  // namespace

video::ReadResult decodeMJPEG(image::Bytes frame, int /*width*/, int /*height*/) {
  const std::span<const uint8_t> jpeg = frame.span;
  Expected<internal::JPEGHeader> header = internal::readJPEGHeader(jpeg);
  if (!header) return fail(header.error());
  const int w = header->width, hgt = header->height;
  if (w <= 0 || hgt <= 0) return fail(Errorf("JPEG holds no image ({}x{})", w, hgt));
  if (int64_t{w} * hgt > kMaxJPEGPixels) {
    return fail(Errorf("JPEG of {}x{} pixels is larger than the {} pixels accepted", w, hgt,
                       kMaxJPEGPixels));
  }
  // YCbCr and grey, what cameras send, straight into planes at any of the image library's
  // subsamplings; the other colour spaces through TurboJPEG.
  if (header->kind != internal::JPEGKind::kOther) return internal::decodeRawJPEG(jpeg);

  Decompressor d;
  tjhandle h = d.get();
  if (h == nullptr) return fail(NewError(tjGetErrorStr2(nullptr)));
  int subsamp = 0, colorspace = 0, tw = 0, th = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &tw, &th, &subsamp, &colorspace) != 0) {
    return fail(d.fail());
  }
  if (tw != w || th != hgt)
    return fail(Errorf("JPEG header reads {}x{} and {}x{}", w, hgt, tw, th));

  switch (colorspace) {
    case TJCS_YCbCr: {
      YCbCrSubsampleRatio ratio;
      if (!ratioOf(subsamp, &ratio)) {
        return fail(Errorf("JPEG subsampling {} is not supported", subsamp));
      }
      return decodeYCbCr(d, jpeg, w, hgt, subsamp, ratio);
    }
    case TJCS_GRAY:
      return decodePacked(d, jpeg, w, hgt, TJPF_GRAY, image::NewGrayView);
    case TJCS_RGB:
      return decodePacked(d, jpeg, w, hgt, TJPF_RGBA, image::NewRGBAView);
    case TJCS_CMYK:
    case TJCS_YCCK: {
      // libjpeg hands out the samples as stored, and CMYK JPEGs as Adobe writes them (and as
      // browsers read them) store 255 minus the ink.
      video::ReadResult r = decodePacked(d, jpeg, w, hgt, TJPF_CMYK, image::NewCMYKView);
      if (r.value != nullptr) {
        for (uint8_t& b : static_cast<image::CMYK&>(*r.value).Pix) {
          b = static_cast<uint8_t>(255 - b);
        }
      }
      return r;
    }
    default:
      return fail(Errorf("JPEG colour space {} is not supported", colorspace));
  }
}

}  // namespace lumora::frame
