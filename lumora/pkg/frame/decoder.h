// Decoders that turn one raw frame into an image.
//
// `NewDecoder(format)` gives the decoder of a frame layout named in format.h. `Decode` takes the
// frame's bytes together with their owner, and the frame's width and height, and returns the
// reader triple: the image, a release function that does nothing, and an error. On any error the
// image is null and the frame is left as it was.
//
// Ownership: the frame is an `image::Bytes`, a span plus the shared owner of its storage. Images
// of "I420" (all three planes) and "NV21" (the luma plane) are views of the frame's bytes, not
// copies: they hold `frame.owner`, so the bytes stay alive as long as the image, and writing to
// the frame afterwards changes the image. A caller that passes a null owner promises that the
// bytes outlive every image decoded from them. Other planes are fresh storage owned by the image.
//
// Sizes: "I420" and "NV21" need an even width and an even height, "YUY2" and "UYVY" an even width
// and a height of at least one, all at least two pixels; other sizes are refused with an error
// (the chroma planes of those formats hold whole pairs and groups). "MJPEG" takes its size from
// the JPEG itself and ignores width and height. Bytes past a frame's expected length are ignored.
//
// Decoders hold no state; one may serve any number of frames on any number of threads at once.
#pragma once

#include <functional>
#include <memory>

#include "lumora/base/expected.h"
#include "lumora/pkg/frame/format.h"
#include "lumora/pkg/image/core.h"
#include "lumora/pkg/io/video/video.h"

namespace lumora::frame {

class Decoder {
 public:
  virtual ~Decoder() = default;
  [[nodiscard]] virtual video::ReadResult Decode(image::Bytes frame, int width,
                                                 int height) const = 0;
};
using DecoderPtr = std::shared_ptr<const Decoder>;

// A plain function as a Decoder.
class decoderFunc final : public Decoder {
 public:
  using Func = std::function<video::ReadResult(image::Bytes frame, int width, int height)>;
  explicit decoderFunc(Func fn) : fn_(std::move(fn)) {}
  video::ReadResult Decode(image::Bytes frame, int width, int height) const override {
    return fn_(std::move(frame), width, height);
  }

 private:
  Func fn_;
};

// The decoder of format f, compared byte for byte with the names of format.h; for any other name
// the error "<f> is not supported".
[[nodiscard]] Expected<DecoderPtr> NewDecoder(const Format& f);

// The decoders behind NewDecoder, for callers that know the layout beforehand.
//
// "I420": a YCbCr 4:2:0 image whose planes are the frame's first w*h bytes, the next w*h/4 and
// the following w*h/4; luma stride w, chroma stride w/2.
[[nodiscard]] video::ReadResult decodeI420(image::Bytes frame, int width, int height);
// "NV21": a YCbCr 4:2:0 image with the frame's first w*h bytes as luma and the w*h/4 chroma pairs
// that follow split into new Cb and Cr planes (Cb is the first byte of each pair).
[[nodiscard]] video::ReadResult decodeNV21(image::Bytes frame, int width, int height);
// "YUY2" (Y0 Cb Y1 Cr) and "UYVY" (Cb Y0 Cr Y1): a YCbCr 4:2:2 image in new planes.
[[nodiscard]] video::ReadResult decodeYUY2(image::Bytes frame, int width, int height);
[[nodiscard]] video::ReadResult decodeUYVY(image::Bytes frame, int width, int height);
// "MJPEG": the JPEG's own kind, decoded by libjpeg-turbo without a round trip through RGB:
// YCbCr at the JPEG's subsampling (4:4:4, 4:2:2, 4:2:0, 4:4:0, 4:1:1 or 4:1:0), Gray for a grey
// JPEG, CMYK for a CMYK or YCCK one (inverted as Adobe stores it, so 0 means no ink), and RGBA for
// a JPEG stored as RGB. A corrupt or truncated JPEG gives libjpeg-turbo's error text. A YCbCr or
// grey JPEG with a recoverable warning (stray bytes between segments) is kept when every sample
// was decoded; one whose data is missing or damaged is refused with the warning's text
// ("Premature end of JPEG file"); see jpeg_raw.h. JPEGs of more than kMaxJPEGPixels pixels are
// refused before any pixel storage is allocated.
[[nodiscard]] video::ReadResult decodeMJPEG(image::Bytes frame, int width, int height);

inline constexpr long long kMaxJPEGPixels = 1LL << 26;  // 8192 x 8192

}  // namespace lumora::frame
