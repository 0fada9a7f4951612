#include "lumora/pkg/frame/packed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace lumora::frame {
namespace {

struct Planes {
  std::vector<uint8_t> y, cb, cr;
};

// The loop as written down for the format, one group at a time, with canaries past each plane.
Planes reference(const std::vector<uint8_t>& src, int w, int h, bool uyvy) {
  const size_t n = static_cast<size_t>(w) * h;
  Planes p{std::vector<uint8_t>(n + 1, 0xEE), std::vector<uint8_t>(n / 2 + 1, 0xEE),
           std::vector<uint8_t>(n / 2 + 1, 0xEE)};
  for (size_t g = 0; g < n / 2; ++g) {
    const uint8_t* b = &src[4 * g];
    if (uyvy) {
      p.cb[g] = b[0], p.y[2 * g] = b[1], p.cr[g] = b[2], p.y[2 * g + 1] = b[3];
    } else {
      p.y[2 * g] = b[0], p.cb[g] = b[1], p.y[2 * g + 1] = b[2], p.cr[g] = b[3];
    }
  }
  return p;
}

// Every build the CPU can run gives the reference bytes, over sizes that exercise the vector
// bodies and every length of tail, and writes nothing past the planes.
TEST(PackedSplit, EveryBuildMatchesThePlainLoop) {
  std::mt19937 rng(7);
  const int sizes[][2] = {{2, 1},   {2, 2},     {4, 2},  {6, 1},   {14, 3},  {30, 1},
                          {32, 2},  {34, 5},    {62, 1}, {64, 1},  {66, 3},  {126, 1},
                          {130, 7}, {640, 480}, {2, 77}, {258, 9}, {1920, 2}};
  int ran = 0;
  for (const PackedSplitter& s : packedSplitters()) {
    if (!s.supported) continue;
    ++ran;
    for (const auto& wh : sizes) {
      const int w = wh[0], h = wh[1];
      const size_t n = static_cast<size_t>(w) * h;
      std::vector<uint8_t> src(2 * n);
      for (auto& b : src) b = static_cast<uint8_t>(rng());
      for (bool uyvy : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << s.name << " " << w << "x" << h << (uyvy ? " UYVY" : " YUY2"));
        const Planes want = reference(src, w, h, uyvy);
        Planes got{std::vector<uint8_t>(n + 1, 0xEE), std::vector<uint8_t>(n / 2 + 1, 0xEE),
                   std::vector<uint8_t>(n / 2 + 1, 0xEE)};
        (uyvy ? s.uyvy : s.yuy2)(got.y.data(), got.cb.data(), got.cr.data(), src.data(), w, h);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.cb, want.cb);
        EXPECT_EQ(got.cr, want.cr);
      }
    }
  }
  EXPECT_GE(ran, 1);
}

TEST(PackedSplit, EveryBuildSplitsChromaPairsAsThePlainLoop) {
  std::mt19937 rng(11);
  int ran = 0;
  for (const PackedSplitter& s : packedSplitters()) {
    if (!s.supported) continue;
    ++ran;
    for (size_t n : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 129, 1000, 76800}) {
      SCOPED_TRACE(testing::Message() << s.name << " " << n << " pairs");
      std::vector<uint8_t> src(2 * n);
      for (auto& b : src) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> wantCb(n + 1, 0xEE), wantCr(n + 1, 0xEE);
      for (size_t i = 0; i < n; ++i) wantCb[i] = src[2 * i], wantCr[i] = src[2 * i + 1];
      std::vector<uint8_t> cb(n + 1, 0xEE), cr(n + 1, 0xEE);
      s.pairs(cb.data(), cr.data(), src.data(), n);
      EXPECT_EQ(cb, wantCb);
      EXPECT_EQ(cr, wantCr);
    }
  }
  EXPECT_GE(ran, 1);
}

TEST(PackedSplit, DispatchedLoopsSplitByFormat) {
  const std::vector<uint8_t> src = {10, 20, 30, 40, 50, 60, 70, 80};
  uint8_t y[4], cb[2], cr[2];
  splitYUY2(y, cb, cr, src.data(), 4, 1);
  EXPECT_EQ(std::vector<uint8_t>(y, y + 4), (std::vector<uint8_t>{10, 30, 50, 70}));
  EXPECT_EQ(std::vector<uint8_t>(cb, cb + 2), (std::vector<uint8_t>{20, 60}));
  EXPECT_EQ(std::vector<uint8_t>(cr, cr + 2), (std::vector<uint8_t>{40, 80}));
  splitUYVY(y, cb, cr, src.data(), 2, 2);
  EXPECT_EQ(std::vector<uint8_t>(y, y + 4), (std::vector<uint8_t>{20, 40, 60, 80}));
  EXPECT_EQ(std::vector<uint8_t>(cb, cb + 2), (std::vector<uint8_t>{10, 50}));
  EXPECT_EQ(std::vector<uint8_t>(cr, cr + 2), (std::vector<uint8_t>{30, 70}));
}

}  // namespace
}  // namespace lumora::frame
