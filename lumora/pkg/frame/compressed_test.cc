#include <gtest/gtest.h>
#include <turbojpeg.h>
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumora/pkg/frame/decoder.h"
#include "lumora/pkg/image/cmyk.h"
#include "lumora/pkg/image/gray.h"
#include "lumora/pkg/image/rgba.h"
#include "lumora/pkg/image/ycbcr.h"

namespace lumora::frame {
namespace {

using image::YCbCrSubsampleRatio;
using Vec = std::vector<uint8_t>;

image::Bytes bytesOf(Vec v) {
  auto owned = std::make_shared<Vec>(std::move(v));
  return {std::span<uint8_t>(*owned), owned};
}

// A smooth pattern, so that JPEG's error stays small, different in each plane.
uint8_t pattern(int x, int y, int planeIndex) {
  const double v = 128 + 80 * std::sin(x * 0.15 + planeIndex) * std::cos(y * 0.11 - planeIndex);
  return static_cast<uint8_t>(std::lround(v));
}

struct Planes {
  int w[3] = {}, h[3] = {};
  Vec p[3];
};

Planes patternPlanes(int w, int h, int subsamp, int count) {
  Planes out;
  for (int i = 0; i < count; ++i) {
    out.w[i] = tjPlaneWidth(i, w, subsamp);
    out.h[i] = tjPlaneHeight(i, h, subsamp);
    out.p[i].resize(size_t(out.w[i]) * out.h[i]);
    for (int y = 0; y < out.h[i]; ++y) {
      for (int x = 0; x < out.w[i]; ++x) out.p[i][size_t(y) * out.w[i] + x] = pattern(x, y, i);
    }
  }
  return out;
}

Vec takeJPEG(unsigned char* buf, unsigned long size) {
  Vec v(buf, buf + size);
  tjFree(buf);
  return v;
}

// A JPEG made from the pattern planes at the given subsampling (grey for TJSAMP_GRAY).
Vec encodeYUV(const Planes& pl, int w, int h, int subsamp, int quality = 95) {
  tjhandle c = tjInitCompress();
  const unsigned char* src[3] = {pl.p[0].data(), pl.p[1].data(), pl.p[2].data()};
  int strides[3] = {pl.w[0], pl.w[1], pl.w[2]};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompressFromYUVPlanes(c, src, w, strides, h, subsamp, &out, &size, quality,
                                         TJFLAG_ACCURATEDCT);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(c);
  tjDestroy(c);
  return takeJPEG(out, size);
}

// The largest difference over the w x h samples of two planes.
// The JPEG with its segments up to the scan passed through edit(marker, segment), which may
// change a segment and returns false to drop it; the entropy-coded data is kept as it is.
template <typename Edit>
Vec editSegments(const Vec& jpeg, Edit edit) {
  Vec out(jpeg.begin(), jpeg.begin() + 2);
  for (size_t i = 2; i + 3 < jpeg.size();) {
    const size_t len = 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
    const uint8_t marker = jpeg[i + 1];
    Vec seg(jpeg.begin() + i, jpeg.begin() + i + len);
    if (edit(marker, seg)) out.insert(out.end(), seg.begin(), seg.end());
    if (marker == 0xDA) {
      out.insert(out.end(), jpeg.begin() + i + len, jpeg.end());
      break;
    }
    i += len;
  }
  return out;
}

int maxDiff(std::span<const uint8_t> got, int gotStride, const Vec& want, int wantStride, int w,
            int h) {
  int worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      worst = std::max(worst, std::abs(int(got[size_t(y) * gotStride + x]) -
                                       int(want[size_t(y) * wantStride + x])));
    }
  }
  return worst;
}

// Real JPEGs at each subsampling come back as YCbCr of that ratio with the right size and,
// within JPEG's error, the samples that went in. Odd sizes check the rounded-up chroma planes.
TEST(DecodeMJPEG, YCbCrAtTheJPEGsOwnSubsampling) {
  struct Case {
    int subsamp;
    YCbCrSubsampleRatio ratio;
    int w, h;
  };
  const Case cases[] = {
      {TJSAMP_420, YCbCrSubsampleRatio::k420, 64, 48},
      {TJSAMP_422, YCbCrSubsampleRatio::k422, 64, 48},
      {TJSAMP_444, YCbCrSubsampleRatio::k444, 64, 48},
      {TJSAMP_440, YCbCrSubsampleRatio::k440, 32, 32},
      {TJSAMP_411, YCbCrSubsampleRatio::k411, 64, 16},
      {TJSAMP_420, YCbCrSubsampleRatio::k420, 37, 23},
      {TJSAMP_422, YCbCrSubsampleRatio::k422, 13, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "subsamp " << c.subsamp << " " << c.w << "x" << c.h);
    const Planes pl = patternPlanes(c.w, c.h, c.subsamp, 3);
    auto d = NewDecoder(FormatMJPEG);
    ASSERT_TRUE(d.has_value());
    // Width and height are taken from the JPEG, not from the caller.
    video::ReadResult r = (*d)->Decode(bytesOf(encodeYUV(pl, c.w, c.h, c.subsamp)), 1, 1);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_NE(r.value, nullptr);
    ASSERT_EQ(r.value->kind(), image::Kind::YCbCr);
    const auto& img = static_cast<const image::YCbCr&>(*r.value);
    EXPECT_EQ(img.Bounds(), image::Rect(0, 0, c.w, c.h));
    EXPECT_EQ(img.SubsampleRatio, c.ratio);
    const image::Rectangle cr = image::ChromaRect(img.Bounds(), c.ratio);
    EXPECT_EQ(cr.Dx(), pl.w[1]);
    EXPECT_EQ(cr.Dy(), pl.h[1]);
    EXPECT_LE(maxDiff(img.Y, img.YStride, pl.p[0], pl.w[0], c.w, c.h), 6);
    EXPECT_LE(maxDiff(img.Cb, img.CStride, pl.p[1], pl.w[1], pl.w[1], pl.h[1]), 6);
    EXPECT_LE(maxDiff(img.Cr, img.CStride, pl.p[2], pl.w[2], pl.w[2], pl.h[2]), 6);
  }
}

TEST(DecodeMJPEG, GrayJPEGGivesGray) {
  const int w = 40, h = 30;
  const Planes pl = patternPlanes(w, h, TJSAMP_GRAY, 1);
  video::ReadResult r = decodeMJPEG(bytesOf(encodeYUV(pl, w, h, TJSAMP_GRAY)), 0, 0);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_NE(r.value, nullptr);
  ASSERT_EQ(r.value->kind(), image::Kind::Gray);
  const auto& img = static_cast<const image::Gray&>(*r.value);
  EXPECT_EQ(img.Bounds(), image::Rect(0, 0, w, h));
  EXPECT_LE(maxDiff(img.Pix, img.Stride, pl.p[0], pl.w[0], w, h), 6);
}

// CMYK JPEGs store 255 minus the ink; the image holds the ink.
TEST(DecodeMJPEG, CMYKJPEGGivesCMYK) {
  const int w = 16, h = 16;
  Vec stored(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int k = 0; k < 4; ++k) stored[(size_t(y) * w + x) * 4 + k] = pattern(x, y, k);
    }
  }
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(c, stored.data(), w, w * 4, h, TJPF_CMYK, &out, &size, TJSAMP_444, 95,
                        TJFLAG_ACCURATEDCT),
            0)
      << tjGetErrorStr2(c);
  tjDestroy(c);
  video::ReadResult r = decodeMJPEG(bytesOf(takeJPEG(out, size)), 0, 0);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_NE(r.value, nullptr);
  ASSERT_EQ(r.value->kind(), image::Kind::CMYK);
  const auto& img = static_cast<const image::CMYK&>(*r.value);
  EXPECT_EQ(img.Bounds(), image::Rect(0, 0, w, h));
  Vec ink(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) ink[i] = static_cast<uint8_t>(255 - stored[i]);
  EXPECT_LE(maxDiff(img.Pix, img.Stride, ink, w * 4, w * 4, h), 8);
}

// A JPEG stored as RGB (no JFIF marker, components named 'R', 'G', 'B') comes back as RGBA. It
// is made from a 4:4:4 JPEG of three planes by renaming its components, so the planes are R, G
// and B.
TEST(DecodeMJPEG, RGBJPEGGivesRGBA) {
  const int w = 24, h = 16;
  const Planes pl = patternPlanes(w, h, TJSAMP_444, 3);
  const Vec rgb = editSegments(encodeYUV(pl, w, h, TJSAMP_444), [](uint8_t marker, Vec& seg) {
    if (marker == 0xC0) {
      for (int k = 0; k < 3; ++k) seg[10 + 3 * k] = "RGB"[k];
    } else if (marker == 0xDA) {
      for (int k = 0; k < 3; ++k) seg[5 + 2 * k] = "RGB"[k];
    }
    return marker != 0xE0;  // no JFIF marker, which would mean YCbCr
  });
  video::ReadResult r = decodeMJPEG(bytesOf(rgb), 0, 0);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_NE(r.value, nullptr);
  ASSERT_EQ(r.value->kind(), image::Kind::RGBA);
  const auto& img = static_cast<const image::RGBA&>(*r.value);
  EXPECT_EQ(img.Bounds(), image::Rect(0, 0, w, h));
  int worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* px = &img.Pix[size_t(y) * img.Stride + 4 * x];
      EXPECT_EQ(px[3], 255);
      for (int k = 0; k < 3; ++k) {
        worst = std::max(worst, std::abs(int(px[k]) - int(pl.p[k][size_t(y) * w + x])));
      }
    }
  }
  EXPECT_LE(worst, 6);
}

// Camera MJPEG often leaves out the Huffman tables and relies on the standard ones.
TEST(DecodeMJPEG, MissingHuffmanTablesMeanTheStandardOnes) {
  const Planes pl = patternPlanes(32, 16, TJSAMP_422, 3);
  const Vec full = encodeYUV(pl, 32, 16, TJSAMP_422);
  const Vec bare = editSegments(full, [](uint8_t marker, Vec&) { return marker != 0xC4; });
  ASSERT_LT(bare.size(), full.size());
  video::ReadResult a = decodeMJPEG(bytesOf(full), 0, 0), b = decodeMJPEG(bytesOf(bare), 0, 0);
  ASSERT_FALSE(b.err) << b.err.message();
  const auto& ya = static_cast<const image::YCbCr&>(*a.value);
  const auto& yb = static_cast<const image::YCbCr&>(*b.value);
  EXPECT_EQ(Vec(yb.Y.begin(), yb.Y.end()), Vec(ya.Y.begin(), ya.Y.end()));
  EXPECT_EQ(Vec(yb.Cr.begin(), yb.Cr.end()), Vec(ya.Cr.begin(), ya.Cr.end()));
}

// Damaged JPEGs give libjpeg-turbo's error and no image; the frame is not touched. (Garbage
// inside the entropy-coded data is not among them: it often decodes to valid, wrong pixels,
// and no JPEG decoder can tell.)
TEST(DecodeMJPEG, CorruptJPEGsAreErrors) {
  const Planes pl = patternPlanes(64, 48, TJSAMP_420, 3);
  const Vec good = encodeYUV(pl, 64, 48, TJSAMP_420);
  Vec truncated(good.begin(), good.begin() + good.size() / 2);
  Vec headerOnly(good.begin(), good.begin() + 200);
  Vec notJPEG = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  // A frame header claiming 40000 x 40000 pixels.
  Vec huge = good;
  for (size_t i = 2; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = huge[i + 7] = 0x9C;  // 40000 = 0x9C40
      huge[i + 6] = huge[i + 8] = 0x40;
      break;
    }
  }
  // The JPEG without its quantization tables: an abbreviated stream, which must not borrow the
  // tables of the frame decoded before it.
  Vec noTables(good.begin(), good.begin() + 2);
  for (size_t i = 2; i + 3 < good.size();) {
    const size_t len = 2 + (size_t(good[i + 2]) << 8 | good[i + 3]);
    if (good[i + 1] != 0xDB)
      noTables.insert(noTables.end(), good.begin() + i, good.begin() + i + len);
    if (good[i + 1] == 0xDA) {  // the scan: copy the rest as it is
      noTables.insert(noTables.end(), good.begin() + i + len, good.end());
      break;
    }
    i += len;
  }
  const struct {
    const char* name;
    Vec frame;
    const char* err;  // null: any non-empty text
  } cases[] = {
      {"empty", {}, nullptr},
      {"not a JPEG", notJPEG, "Not a JPEG file: starts with 0x68 0x65"},
      {"truncated", truncated, "Premature end of JPEG file"},
      {"header only", headerOnly, nullptr},
      {"no quantization tables", noTables, "Quantization table 0x00 was not defined"},
      {"huge", huge, "JPEG of 40000x40000 pixels is larger than the 67108864 pixels accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = bytesOf(c.frame);
    video::ReadResult r = decodeMJPEG(bytes, 64, 48);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.err.message().empty());
    if (c.err != nullptr) {
      EXPECT_EQ(r.err.message(), c.err);
    }
    ASSERT_TRUE(r.release);
    EXPECT_EQ(Vec(bytes.span.begin(), bytes.span.end()), c.frame);
    // A failure leaves nothing behind that spoils the next frame.
    video::ReadResult next = decodeMJPEG(bytesOf(good), 0, 0);
    ASSERT_FALSE(next.err) << next.err.message();
    EXPECT_EQ(next.value->Bounds(), image::Rect(0, 0, 64, 48));
  }
}

// Planes of a decoded YCbCr image compared with another's, sample for sample.
void expectSamePlanes(const video::ReadResult& got, const video::ReadResult& want, int w, int h) {
  auto* a = dynamic_cast<const image::YCbCr*>(got.value.get());
  auto* b = dynamic_cast<const image::YCbCr*>(want.value.get());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(a->SubsampleRatio, b->SubsampleRatio);
  ASSERT_EQ(a->Bounds(), b->Bounds());
  const image::Rectangle c = image::ChromaRect(a->Bounds(), a->SubsampleRatio);
  auto same = [](std::span<const uint8_t> p, int ps, std::span<const uint8_t> q, int qs, int pw,
                 int ph) {
    for (int y = 0; y < ph; ++y) {
      for (int x = 0; x < pw; ++x) {
        if (p[size_t(y) * ps + x] != q[size_t(y) * qs + x]) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(same(a->Y, a->YStride, b->Y, b->YStride, w, h));
  EXPECT_TRUE(same(a->Cb, a->CStride, b->Cb, b->CStride, c.Dx(), c.Dy()));
  EXPECT_TRUE(same(a->Cr, a->CStride, b->Cr, b->CStride, c.Dx(), c.Dy()));
}

// Warnings that leave every sample decoded keep the picture, exactly as the clean JPEG decodes:
// stray bytes between two segments, and a first marker whose 0xFF was lost (libjpeg skips to the
// next marker, losing only the JFIF header).
TEST(DecodeMJPEG, RecoverableWarningsKeepTheWholePicture) {
  const Planes pl = patternPlanes(64, 48, TJSAMP_420, 3);
  const Vec good = encodeYUV(pl, 64, 48, TJSAMP_420);
  int strayed = 0;
  const Vec stray = editSegments(good, [&](uint8_t marker, Vec& seg) {
    if (marker == 0xDB && strayed++ == 0) seg.insert(seg.end(), {0x01, 0x02, 0x03});
    return true;
  });
  ASSERT_EQ(stray.size(), good.size() + 3);
  Vec lostMarker = good;
  lostMarker[2] = 0x00;
  const video::ReadResult want = decodeMJPEG(bytesOf(good), 0, 0);
  ASSERT_FALSE(want.err) << want.err.message();
  for (const auto& [name, frame] : {std::pair{"stray bytes", stray}, {"lost marker", lostMarker}}) {
    SCOPED_TRACE(name);
    video::ReadResult r = decodeMJPEG(bytesOf(frame), 0, 0);
    ASSERT_FALSE(r.err) << r.err.message();
    expectSamePlanes(r, want, 64, 48);
  }
}

// Missing data is refused, never shown half grey: a frame cut short, and one whose scan ends early
// at a marker. (Garbage inside the scan often decodes as valid codes: no decoder can tell.)
TEST(DecodeMJPEG, MissingDataIsRefused) {
  const Planes pl = patternPlanes(96, 64, TJSAMP_422, 3);
  const Vec good = encodeYUV(pl, 96, 64, TJSAMP_422);
  size_t scan = 0;  // the first byte of entropy-coded data
  for (size_t i = 2; i + 3 < good.size();) {
    const size_t len = 2 + (size_t(good[i + 2]) << 8 | good[i + 3]);
    if (good[i + 1] == 0xDA) {
      scan = i + len;
      break;
    }
    i += len;
  }
  ASSERT_GT(scan, 0u);
  Vec cut(good.begin(), good.begin() + (scan + good.size()) / 2);
  Vec endsEarly = cut;
  endsEarly.insert(endsEarly.end(), {0xFF, 0xD9});
  const struct {
    const char* name;
    Vec frame;
    const char* err;
  } cases[] = {
      {"cut short", cut, "Premature end of JPEG file"},
      {"scan ends at EOI", endsEarly, "Corrupt JPEG data: premature end of data segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    video::ReadResult r = decodeMJPEG(bytesOf(c.frame), 0, 0);
    EXPECT_EQ(r.value, nullptr);
    ASSERT_TRUE(r.err);
    if (c.err != nullptr) {
      EXPECT_EQ(r.err.message(), c.err);
    }
  }
}

// A JPEG of `rgb` made with libjpeg, whose sampling factors can be set freely.
Vec encodeLibjpeg(const Vec& rgb, int w, int h, int yh, int yv, int ch, int cv) {
  jpeg_compress_struct c{};
  jpeg_error_mgr jerr{};
  c.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  c.comp_info[0].h_samp_factor = yh;
  c.comp_info[0].v_samp_factor = yv;
  for (int i = 1; i < 3; ++i) {
    c.comp_info[i].h_samp_factor = ch;
    c.comp_info[i].v_samp_factor = cv;
  }
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t(c.next_scanline) * w * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Vec jpeg(out, out + size);
  std::free(out);
  return jpeg;
}

// Sampling factors that TurboJPEG cannot name: 4:1:0 (luma sampled 4x2 against chroma), and
// every component at 1x2 (which is 4:4:4). Each chroma sample lands where it belongs.
TEST(DecodeMJPEG, SamplingFactorsBeyondTurboJPEGs) {
  constexpr int w = 64, h = 32;
  // Left half red, right half blue: Cr high on the left, Cb high on the right.
  Vec rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = x < w / 2 ? 220 : 20;
      p[1] = 30;
      p[2] = x < w / 2 ? 20 : 220;
    }
  }
  const struct {
    const char* name;
    int yh, yv, ch, cv;
    YCbCrSubsampleRatio want;
    int cw, chh;
  } cases[] = {
      {"4:1:0", 4, 2, 1, 1, YCbCrSubsampleRatio::k410, w / 4, h / 2},
      {"all 1x2", 1, 2, 1, 2, YCbCrSubsampleRatio::k444, w, h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    video::ReadResult r =
        decodeMJPEG(bytesOf(encodeLibjpeg(rgb, w, h, c.yh, c.yv, c.ch, c.cv)), 0, 0);
    ASSERT_FALSE(r.err) << r.err.message();
    auto* img = dynamic_cast<const image::YCbCr*>(r.value.get());
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->SubsampleRatio, c.want);
    EXPECT_EQ(img->Bounds(), image::Rect(0, 0, w, h));
    // JFIF: red (220, 30, 20) is Cb 91, Cr 224; blue (20, 30, 220) is Cb 225, Cr 107.
    for (int y = 0; y < c.chh; ++y) {
      SCOPED_TRACE(y);
      const uint8_t* cb = &img->Cb[size_t(y) * img->CStride];
      const uint8_t* cr = &img->Cr[size_t(y) * img->CStride];
      EXPECT_NEAR(cb[0], 91, 6);
      EXPECT_NEAR(cr[0], 224, 6);
      EXPECT_NEAR(cb[c.cw - 1], 225, 6);
      EXPECT_NEAR(cr[c.cw - 1], 107, 6);
    }
  }
}

// One decoder serves several threads at once, failures included, and each gets the same image.
TEST(DecodeMJPEG, ConcurrentDecodes) {
  const Planes pl = patternPlanes(48, 32, TJSAMP_422, 3);
  const Vec good = encodeYUV(pl, 48, 32, TJSAMP_422);
  const Vec bad(good.begin(), good.begin() + good.size() / 2);
  auto d = NewDecoder(FormatMJPEG);
  ASSERT_TRUE(d.has_value());
  const Vec want = [&] {
    video::ReadResult r = (*d)->Decode(bytesOf(good), 0, 0);
    return Vec(static_cast<const image::YCbCr&>(*r.value).Y.begin(),
               static_cast<const image::YCbCr&>(*r.value).Y.end());
  }();
  std::vector<int> mismatches(4, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          video::ReadResult r = (*d)->Decode(bytesOf(i % 3 == 0 ? bad : good), 0, 0);
          if (i % 3 == 0) {
            mismatches[t] += r.err ? 0 : 1;
            continue;
          }
          if (r.err || r.value == nullptr) {
            ++mismatches[t];
            continue;
          }
          const auto& img = static_cast<const image::YCbCr&>(*r.value);
          mismatches[t] += Vec(img.Y.begin(), img.Y.end()) == want ? 0 : 1;
        }
      });
    }
  }
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace lumora::frame
