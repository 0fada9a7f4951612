// Runs every decoder over arbitrary bytes, widths and heights. Input: one byte choosing the
// format (values past the five names try a name that must be refused), two little-endian 16-bit
// signed integers for width and height, then the frame. Every image that comes back must have
// planes that hold its rectangle; touching all their bytes lets the sanitizers see a plane that
// points outside its storage. Every input is decoded twice, and both must agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lumora/pkg/frame/decoder.h"
#include "lumora/pkg/image/cmyk.h"
#include "lumora/pkg/image/gray.h"
#include "lumora/pkg/image/rgba.h"
#include "lumora/pkg/image/ycbcr.h"

namespace {

using namespace lumora;

volatile uint8_t sink;

void touch(std::span<const uint8_t> s) {
  uint8_t acc = 0;
  for (uint8_t b : s) acc ^= b;
  sink = acc;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// A plane of `rows` rows `row` bytes wide, `stride` apart, fits in s.
void checkPlane(std::span<const uint8_t> s, int stride, int row, int rows) {
  check(stride >= row && row >= 0 && rows >= 0);
  if (rows > 0) check(int64_t{stride} * (rows - 1) + row <= static_cast<int64_t>(s.size()));
}

void checkImage(const image::Image& img) {
  const image::Rectangle r = img.Bounds();
  check(r.Min.X == 0 && r.Min.Y == 0 && r.Dx() > 0 && r.Dy() > 0);
  switch (img.kind()) {
    case image::Kind::YCbCr: {
      const auto& y = static_cast<const image::YCbCr&>(img);
      const image::Rectangle c = image::ChromaRect(r, y.SubsampleRatio);
      checkPlane(y.Y, y.YStride, r.Dx(), r.Dy());
      checkPlane(y.Cb, y.CStride, c.Dx(), c.Dy());
      checkPlane(y.Cr, y.CStride, c.Dx(), c.Dy());
      touch(y.Y), touch(y.Cb), touch(y.Cr);
      break;
    }
    case image::Kind::YCbCrPacked: {
      const auto& p = static_cast<const image::YCbCrPacked&>(img);
      checkPlane(p.Pix, p.Stride, 4 * ((r.Dx() + 1) / 2), r.Dy());
      touch(p.Pix);
      break;
    }
    case image::Kind::Gray: {
      const auto& g = static_cast<const image::Gray&>(img);
      checkPlane(g.Pix, g.Stride, r.Dx(), r.Dy());
      touch(g.Pix);
      break;
    }
    case image::Kind::RGBA: {
      const auto& g = static_cast<const image::RGBA&>(img);
      checkPlane(g.Pix, g.Stride, 4 * r.Dx(), r.Dy());
      touch(g.Pix);
      break;
    }
    case image::Kind::CMYK: {
      const auto& g = static_cast<const image::CMYK&>(img);
      checkPlane(g.Pix, g.Stride, 4 * r.Dx(), r.Dy());
      touch(g.Pix);
      break;
    }
    default:
      check(false);
  }
  (void)img.At(r.Max.X - 1, r.Max.Y - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static const char* const names[] = {frame::FormatI420, frame::FormatNV21,  frame::FormatYUY2,
                                      frame::FormatUYVY, frame::FormatMJPEG, "yuy2"};
  const char* name = names[data[0] % 6];
  int16_t w, h;
  std::memcpy(&w, data + 1, 2);
  std::memcpy(&h, data + 3, 2);

  // The frame in storage of its own, exactly as long as the input, so reads past it are seen.
  auto owned = std::make_shared<std::vector<uint8_t>>(data + 5, data + size);
  const std::vector<uint8_t> before = *owned;
  auto d = frame::NewDecoder(name);
  if (!d) {
    check(d.error().message() == std::string(name) + " is not supported");
    return 0;
  }
  video::ReadResult r = (*d)->Decode({std::span<uint8_t>(*owned), owned}, w, h);
  check(static_cast<bool>(r.release));
  r.release();
  // Decoding is a function of the input alone: nothing of one frame (a failed one included)
  // leaks into the next.
  video::ReadResult again = (*d)->Decode({std::span<uint8_t>(*owned), owned}, w, h);
  check(again.err.message() == r.err.message() && (again.value == nullptr) == (r.value == nullptr));
  if (r.err) {
    check(r.value == nullptr && !r.err.message().empty());
    check(*owned == before);
    return 0;
  }
  check(r.value != nullptr);
  owned.reset();  // the image alone must keep whatever it views alive
  checkImage(*r.value);
  return 0;
}
