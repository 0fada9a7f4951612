// The uncompressed layouts: I420 and NV21 (4:2:0), YUY2 and UYVY (packed 4:2:2).

#include <cstdint>
#include <memory>
#include <span>

#include "lumora/pkg/frame/decoder.h"
#include "lumora/pkg/frame/packed.h"
#include "lumora/pkg/frame/planes.h"
#include "lumora/pkg/image/ycbcr.h"

namespace lumora::frame {
namespace {

using image::YCbCrSubsampleRatio;

// Keeps the promise for errors: a null image together with a release function that can still be
// called.
video::ReadResult fail(Error err) { return {nullptr, NoRelease, std::move(err)}; }

// Both sides even: every 2x2 block has its chroma pair.
Error check420(const char* format, int w, int h) {
  if (w < 2 || h < 2 || w % 2 != 0 || h % 2 != 0) {
    return Errorf(
        "{} frame size {}x{} is not supported: width and height must be even and at least 2",
        format, w, h);
  }
  return {};
}

// Even width: every row holds whole groups of two pixels.
Error check422(const char* format, int w, int h) {
  if (w < 2 || h < 1 || w % 2 != 0) {
    return Errorf(
        "{} frame size {}x{} is not supported: width must be even and at least 2, height at "
        "least 1",
        format, w, h);
  }
  return {};
}

// Lengths are compared in 64 bits, where even the largest int width times height, doubled, does
// not overflow. A longer frame passes, and the callers then cut out just the bytes they need.
Error checkLength(const image::Bytes& frame, int64_t expected) {
  if (static_cast<int64_t>(frame.span.size()) < expected) {
    return Errorf("frame length ({}) less than expected ({})", frame.span.size(), expected);
  }
  return {};
}

// Assumes rows without padding: the luma stride is the width and the chroma stride half of it. The
// release function has nothing to do because the image holds the owner.
video::ReadResult view(std::span<uint8_t> y, std::span<uint8_t> cb, std::span<uint8_t> cr, int w,
                       int h, YCbCrSubsampleRatio ratio, std::shared_ptr<const void> owner) {
  auto img =
      image::NewYCbCrView(y, cb, cr, w, w / 2, ratio, image::Rect(0, 0, w, h), std::move(owner));
  if (!img) return fail(img.error());
  return {std::move(*img), NoRelease, {}};
}

// A view of the frame's groups: no pixel is copied.
video::ReadResult decodePacked(const char* format, image::YCbCrPackedOrder order,
                               image::Bytes frame, int w, int h) {
  // The size check comes first, so the length computed next is positive and made of whole groups.
  if (Error err = check422(format, w, h)) return fail(std::move(err));
  const int64_t n = int64_t{w} * h;
  if (Error err = checkLength(frame, 2 * n)) return fail(std::move(err));
  // Two pixels share four bytes, so a row takes 2*w bytes: a 4x2 frame needs 16 bytes at stride 8.
  // Moving the owner in the same call does not disturb the span, which is a separate member.
  auto img = image::NewYCbCrPackedView(frame.span.first(static_cast<size_t>(2 * n)), 2 * w, order,
                                       image::Rect(0, 0, w, h), std::move(frame.owner));
  if (!img) return fail(img.error());
  return {std::move(*img), NoRelease, {}};
}

}  // namespace

video::ReadResult decodeI420(image::Bytes frame, int width, int height) {
  if (Error err = check420(FormatI420, width, height)) return fail(std::move(err));
  // Even sides make n a multiple of 4, so the quarters are exact. A 4x2 frame has n = 8: luma in
  // bytes 0 to 7, Cb in 8 and 9, Cr in 10 and 11, 12 bytes in all.
  const int64_t n = int64_t{width} * height;
  if (Error err = checkLength(frame, n + 2 * (n / 4))) return fail(std::move(err));
  const auto size = static_cast<size_t>(n);
  return view(frame.span.first(size), frame.span.subspan(size, size / 4),
              frame.span.subspan(size + size / 4, size / 4), width, height,
              YCbCrSubsampleRatio::k420, std::move(frame.owner));
}

video::ReadResult decodeNV21(image::Bytes frame, int width, int height) {
  if (Error err = check420(FormatNV21, width, height)) return fail(std::move(err));
  const int64_t n = int64_t{width} * height;
  if (Error err = checkLength(frame, n + n / 2)) return fail(std::move(err));
  const auto size = static_cast<size_t>(n);
  const size_t pairs = size / 4;
  // One block serves both chroma planes, Cb in the first half and Cr in the second. It arrives
  // uninitialised, and the split fills all 2*pairs bytes.
  std::shared_ptr<uint8_t[]> chroma = AllocatePlanes(2 * pairs);
  splitChromaPairs(chroma.get(), chroma.get() + pairs, frame.span.data() + size, pairs);
  std::span<uint8_t> all(chroma.get(), 2 * pairs);
  // The image needs two storages, the frame for luma and the new block for chroma, so its owner
  // must keep both alive. The span above is taken first because chroma is null after the move.
  std::shared_ptr<const void> owner = image::JoinOwners(std::move(frame.owner), std::move(chroma));
  return view(frame.span.first(size), all.first(pairs), all.subspan(pairs), width, height,
              YCbCrSubsampleRatio::k420, std::move(owner));
}

video::ReadResult decodeYUY2(image::Bytes frame, int width, int height) {
  return decodePacked(FormatYUY2, image::YCbCrPackedOrder::YUY2, std::move(frame), width, height);
}

// Differs from YUY2 only in the order tag given to the image; the bytes stay in the order they
// arrived.
video::ReadResult decodeUYVY(image::Bytes frame, int width, int height) {
  return decodePacked(FormatUYVY, image::YCbCrPackedOrder::UYVY, std::move(frame), width, height);
}

}  // namespace lumora::frame
