#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "lumora/pkg/frame/decoder.h"
#include "lumora/pkg/image/ycbcr.h"

namespace lumora::frame {
namespace {

using image::YCbCrSubsampleRatio;
using Vec = std::vector<uint8_t>;

image::Bytes bytesOf(Vec v) {
  auto owned = std::make_shared<Vec>(std::move(v));
  return {std::span<uint8_t>(*owned), owned};
}

Vec iota(size_t n, uint8_t first = 0) {
  Vec v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

Vec plane(std::span<const uint8_t> s) { return Vec(s.begin(), s.end()); }

const image::YCbCr& asYCbCr(const video::ImagePtr& img) {
  EXPECT_NE(img, nullptr);
  EXPECT_EQ(img->kind(), image::Kind::YCbCr);
  return static_cast<const image::YCbCr&>(*img);
}

const image::YCbCrPacked& asPacked(const video::ImagePtr& img) {
  EXPECT_NE(img, nullptr);
  EXPECT_EQ(img->kind(), image::Kind::YCbCrPacked);
  return static_cast<const image::YCbCrPacked&>(*img);
}

// The samples of an interleaved image as planes: Y with stride w, Cb and Cr with stride
// (w + 1) / 2.
struct Planes {
  Vec y, cb, cr;
};
Planes planesOf(const image::YCbCrPacked& img) {
  Planes p;
  const image::Rectangle r = img.Bounds();
  for (int y = r.Min.Y; y < r.Max.Y; ++y) {
    for (int x = r.Min.X; x < r.Max.X; ++x) {
      const image::YCbCrColor c = img.YCbCrAt(x, y);
      p.y.push_back(c.Y);
      if (((x - r.Min.X) & 1) == 0) {
        p.cb.push_back(c.Cb);
        p.cr.push_back(c.Cr);
      }
    }
  }
  return p;
}

video::ReadResult decode(const Format& f, image::Bytes frame, int w, int h) {
  auto d = NewDecoder(f);
  EXPECT_TRUE(d.has_value()) << f;
  if (!d) return {};
  return (*d)->Decode(std::move(frame), w, h);
}

TEST(NewDecoder, NamesAreExact) {
  for (const char* f : {FormatI420, FormatNV21, FormatYUY2, FormatUYVY, FormatMJPEG}) {
    auto d = NewDecoder(f);
    EXPECT_TRUE(d.has_value()) << f;
  }
  for (const char* f : {"yuy2", "RGBA", "", "I420 ", "mjpeg"}) {
    auto d = NewDecoder(f);
    ASSERT_FALSE(d.has_value()) << f;
    EXPECT_EQ(d.error().message(), std::string(f) + " is not supported");
  }
}

// The byte layouts, one case per row: a frame, its size and the planes it must give.
TEST(Decode, ByteLayouts) {
  struct Case {
    const char* format;
    int w, h;
    Vec frame;
    YCbCrSubsampleRatio ratio;
    Vec y, cb, cr;
    int cstride;
  };
  const Case cases[] = {
      {FormatI420, 4, 2, iota(12), YCbCrSubsampleRatio::k420, iota(8), {8, 9}, {10, 11}, 2},
      {FormatI420, 4, 2, iota(15), YCbCrSubsampleRatio::k420, iota(8), {8, 9}, {10, 11}, 2},
      {FormatNV21,
       4,
       2,
       {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
       YCbCrSubsampleRatio::k420,
       Vec(8, 0),
       {1, 3},
       {2, 4},
       2},
      {FormatNV21,
       4,
       4,
       iota(24, 100),
       YCbCrSubsampleRatio::k420,
       iota(16, 100),
       {116, 118, 120, 122},
       {117, 119, 121, 123},
       2},
      {FormatYUY2, 2, 1, {10, 20, 30, 40}, YCbCrSubsampleRatio::k422, {10, 30}, {20}, {40}, 1},
      {FormatUYVY, 2, 1, {10, 20, 30, 40}, YCbCrSubsampleRatio::k422, {20, 40}, {10}, {30}, 1},
      {FormatYUY2,
       4,
       2,
       iota(16),
       YCbCrSubsampleRatio::k422,
       {0, 2, 4, 6, 8, 10, 12, 14},
       {1, 5, 9, 13},
       {3, 7, 11, 15},
       2},
      {FormatUYVY,
       2,
       3,
       iota(12),
       YCbCrSubsampleRatio::k422,
       {1, 3, 5, 7, 9, 11},
       {0, 4, 8},
       {2, 6, 10},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.format << " " << c.w << "x" << c.h << " of " << c.frame.size());
    video::ReadResult r = decode(c.format, bytesOf(c.frame), c.w, c.h);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_TRUE(r.release);
    r.release();
    if (std::string(c.format) == FormatYUY2 || std::string(c.format) == FormatUYVY) {
      // A view of the frame's groups, whose samples are the planes of the case.
      const image::YCbCrPacked& img = asPacked(r.value);
      EXPECT_EQ(img.Bounds(), image::Rect(0, 0, c.w, c.h));
      EXPECT_EQ(img.Order, std::string(c.format) == FormatYUY2 ? image::YCbCrPackedOrder::YUY2
                                                               : image::YCbCrPackedOrder::UYVY);
      EXPECT_EQ(img.Stride, 2 * c.w);
      EXPECT_EQ(plane(img.Pix), Vec(c.frame.begin(), c.frame.begin() + 2 * c.w * c.h));
      const Planes p = planesOf(img);
      EXPECT_EQ(p.y, c.y);
      EXPECT_EQ(p.cb, c.cb);
      EXPECT_EQ(p.cr, c.cr);
      continue;
    }
    const image::YCbCr& img = asYCbCr(r.value);
    EXPECT_EQ(img.Bounds(), image::Rect(0, 0, c.w, c.h));
    EXPECT_EQ(img.SubsampleRatio, c.ratio);
    EXPECT_EQ(img.YStride, c.w);
    EXPECT_EQ(img.CStride, c.cstride);
    EXPECT_EQ(plane(img.Y), c.y);
    EXPECT_EQ(plane(img.Cb), c.cb);
    EXPECT_EQ(plane(img.Cr), c.cr);
  }
}

// Short frames and sizes the layouts cannot hold: an error, a null image, a callable release.
TEST(Decode, Refusals) {
  struct Case {
    const char* format;
    int w, h;
    size_t length;
    std::string err;
  };
  const Case cases[] = {
      {FormatI420, 4, 2, 11, "frame length (11) less than expected (12)"},
      {FormatI420, 4, 2, 0, "frame length (0) less than expected (12)"},
      {FormatNV21, 4, 2, 11, "frame length (11) less than expected (12)"},
      {FormatYUY2, 640, 480, 614399, "frame length (614399) less than expected (614400)"},
      {FormatUYVY, 640, 480, 614399, "frame length (614399) less than expected (614400)"},
      {FormatYUY2, 2, 1, 3, "frame length (3) less than expected (4)"},
      {FormatI420, 3, 2, 100,
       "I420 frame size 3x2 is not supported: width and height must be even and at least 2"},
      {FormatI420, 4, 3, 100,
       "I420 frame size 4x3 is not supported: width and height must be even and at least 2"},
      {FormatNV21, 2, 1, 100,
       "NV21 frame size 2x1 is not supported: width and height must be even and at least 2"},
      {FormatNV21, 0, 0, 100,
       "NV21 frame size 0x0 is not supported: width and height must be even and at least 2"},
      {FormatI420, -2, -2, 100,
       "I420 frame size -2x-2 is not supported: width and height must be even and at least 2"},
      {FormatYUY2, 3, 2, 100,
       "YUY2 frame size 3x2 is not supported: width must be even and at least 2, height at "
       "least 1"},
      {FormatUYVY, 1, 1, 100,
       "UYVY frame size 1x1 is not supported: width must be even and at least 2, height at "
       "least 1"},
      {FormatYUY2, 2, 0, 100,
       "YUY2 frame size 2x0 is not supported: width must be even and at least 2, height at "
       "least 1"},
      {FormatYUY2, 4, -2, 100,
       "YUY2 frame size 4x-2 is not supported: width must be even and at least 2, height at "
       "least 1"},
      // The expected length does not wrap around for sizes whose pixel count overflows int.
      {FormatI420, 65536, 65536, 100, "frame length (100) less than expected (6442450944)"},
      {FormatYUY2, 2147483646, 2, 100, "frame length (100) less than expected (8589934584)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.w << "x" << c.h);
    Vec frame(c.length, 7);
    auto bytes = bytesOf(frame);
    video::ReadResult r = decode(c.format, bytes, c.w, c.h);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(r.err.message(), c.err);
    ASSERT_TRUE(r.release);
    r.release();
    EXPECT_EQ(plane(bytes.span), frame);  // the frame is left as it was
  }
}

// A long frame decodes from its first bytes; the rest are not read into the image.
TEST(Decode, BytesPastTheFrameAreIgnored) {
  Vec frame(614404);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 251);
  video::ReadResult r = decode(FormatUYVY, bytesOf(frame), 640, 480);
  ASSERT_FALSE(r.err) << r.err.message();
  const image::YCbCrPacked& img = asPacked(r.value);
  ASSERT_EQ(img.Pix.size(), 614400u);
  EXPECT_EQ(img.YCbCrAt(0, 0).Y, frame[1]);
  EXPECT_EQ(img.YCbCrAt(639, 479).Y, frame[614399]);
  EXPECT_EQ(img.YCbCrAt(639, 479).Cb, frame[614396]);
  EXPECT_EQ(img.YCbCrAt(639, 479).Cr, frame[614398]);
  EXPECT_EQ(img.At(640, 0), image::Color64{});
}

// I420 planes are the frame's own bytes: writes show through, and the image keeps the frame
// alive after everyone else has let go of it. NV21 shares its luma the same way.
TEST(Decode, ViewsShareAndKeepTheFrame) {
  for (const char* f : {FormatI420, FormatNV21}) {
    SCOPED_TRACE(f);
    auto owned = std::make_shared<Vec>(iota(12));
    std::weak_ptr<Vec> watch = owned;
    video::ReadResult r = decode(f, {std::span<uint8_t>(*owned), owned}, 4, 2);
    ASSERT_FALSE(r.err) << r.err.message();
    (*owned)[0] = 200;
    (*owned)[9] = 201;
    (*owned)[11] = 202;
    owned.reset();
    ASSERT_FALSE(watch.expired());
    const image::YCbCr& img = asYCbCr(r.value);
    EXPECT_EQ(img.Y[0], 200);
    if (std::string(f) == FormatI420) {
      EXPECT_EQ(img.Cb[1], 201);
      EXPECT_EQ(img.Cr[1], 202);
    } else {
      EXPECT_EQ(img.Cr[0], 9);  // the chroma was copied before the writes
    }
    r.value.reset();
    EXPECT_TRUE(watch.expired());
  }
}

// The packed formats copy: the image owns its planes and outlives the frame untouched.
// YUY2 and UYVY images view the frame's groups in the same way.
TEST(Decode, PackedImagesViewAndKeepTheFrame) {
  for (const char* f : {FormatYUY2, FormatUYVY}) {
    SCOPED_TRACE(f);
    auto owned = std::make_shared<Vec>(iota(16));
    std::weak_ptr<Vec> watch = owned;
    video::ReadResult r = decode(f, {std::span<uint8_t>(*owned), owned}, 4, 2);
    ASSERT_FALSE(r.err) << r.err.message();
    (*owned)[15] = 200;
    owned.reset();
    ASSERT_FALSE(watch.expired());
    const image::YCbCrPacked& img = asPacked(r.value);
    EXPECT_EQ(img.YCbCrAt(3, 1).Y, std::string(f) == FormatYUY2 ? 14 : 200);
    EXPECT_EQ(img.YCbCrAt(3, 1).Cr, std::string(f) == FormatYUY2 ? 200 : 14);
    r.value.reset();
    EXPECT_TRUE(watch.expired());
  }
}

TEST(Decode, DecoderFuncCallsItsFunction) {
  int calls = 0;
  decoderFunc d([&](image::Bytes frame, int w, int h) {
    ++calls;
    EXPECT_EQ(frame.span.size(), 3u);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 6);
    return video::ReadResult{nullptr, NoRelease, NewError("x")};
  });
  video::ReadResult r = d.Decode(bytesOf({1, 2, 3}), 5, 6);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.err.message(), "x");
}

}  // namespace
}  // namespace lumora::frame

namespace lumora::frame {
namespace {

// The Cb plane: NV21 images split their chroma into fresh plane storage.
const uint8_t* ChromaOf(const video::ReadResult& r) {
  EXPECT_EQ(r.value->kind(), image::Kind::YCbCr);
  return static_cast<const image::YCbCr&>(*r.value).Cb.data();
}

// Plane storage serves the next frame only once every image of the previous one is gone, and a
// recycled frame carries the new frame's samples.
TEST(DecodePlanesTest, StorageIsReusedOnlyAfterItsImagesAreGone) {
  auto make = [](uint8_t cb) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t{64} * 16 * 3 / 2);
    // NV21 as this system names it: Cb first in every chroma pair.
    for (size_t i = size_t{64} * 16; i < bytes->size(); i += 2) (*bytes)[i] = cb;
    return image::Bytes{*bytes, bytes};
  };
  DecoderPtr d = *NewDecoder(FormatNV21);
  video::ReadResult first = d->Decode(make(10), 64, 16);
  ASSERT_FALSE(first.err) << first.err.message();
  video::ReadResult second = d->Decode(make(20), 64, 16);
  ASSERT_FALSE(second.err);
  EXPECT_NE(ChromaOf(first),
            ChromaOf(second));  // the first image is alive: its planes stay its own
  EXPECT_EQ(ChromaOf(first)[0], 10);

  const uint8_t* recycled = ChromaOf(second);
  second = {};  // the only image of that storage is gone
  video::ReadResult third = d->Decode(make(30), 64, 16);
  ASSERT_FALSE(third.err);
  EXPECT_EQ(ChromaOf(third), recycled);
  EXPECT_EQ(ChromaOf(third)[0], 30);
  EXPECT_EQ(ChromaOf(first)[0], 10);
}

}  // namespace
}  // namespace lumora::frame
