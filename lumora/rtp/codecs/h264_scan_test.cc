#include "lumora/rtp/codecs/h264_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace lumora::rtp::codecs::internal {
namespace {

// Every build of the scan stops exactly where the plain one does.
TEST(BlockSkipperTest, EveryBuildMatchesThePlainOne) {
  std::span<const BlockSkipper> all = blockSkippers();
  ASSERT_FALSE(all.empty());
  ASSERT_STREQ(all[0].name, "plain");
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> data(static_cast<size_t>(rng() % (8 * kScanBlock)) + 1);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng() % 255 + 1);
    // Sprinkle lone zeros, and sometimes one zero pair or one 00 01.
    for (int k = 0; k < 20; ++k) data[rng() % data.size()] = 0;
    if (round % 3 != 0 && data.size() > 2) {
      const size_t at = rng() % (data.size() - 1);
      data[at] = 0;
      data[at + 1] = static_cast<uint8_t>(round % 2);
    }
    const size_t from = rng() % data.size();
    const size_t want = all[0].skip(data.data(), from, data.size());
    ASSERT_EQ((want - from) % kScanBlock, 0u);
    for (const BlockSkipper& s : all) {
      if (!s.supported) continue;
      ASSERT_EQ(s.skip(data.data(), from, data.size()), want) << s.name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace lumora::rtp::codecs::internal
