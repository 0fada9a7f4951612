/*
 * Runs each build the CPU supports on random bytes and compares it with a simple reference loop,
 * at sizes on both sides of 16, 32 and 64 where vector code switches to its tail.
 */
#include "lumora/pkg/frame/packed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace lumora::frame {
namespace {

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
      // The extra 0xEE byte is a guard: a build that writes past n pairs breaks the comparison.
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

}  // namespace
}  // namespace lumora::frame
