#include "lumora/pkg/wave/byteswap.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <random>
#include <vector>

namespace lumora::wave {
namespace {

// Every path against reversing the bytes one sample at a time, over lengths that cover the
// vector bodies and every tail, from an unaligned source.
TEST(ByteSwapTest, EveryPathReversesEachSample) {
  struct Path {
    const char* name;
    std::function<void(int16_t*, const uint8_t*, size_t)> s16;
    std::function<void(float*, const uint8_t*, size_t)> s32;
  };
  std::vector<Path> paths = {{"dispatch", swapCopy16, swapCopy32},
                             {"scalar", swapCopy16Scalar, swapCopy32Scalar}};
#if defined(__x86_64__)
  if (haveAvx2()) paths.push_back({"avx2", swapCopy16Avx2, swapCopy32Avx2});
#endif
  std::mt19937 rng(3);
  std::vector<uint8_t> raw(4 * 300 + 1);
  for (uint8_t& b : raw) b = static_cast<uint8_t>(rng());
  const uint8_t* src = raw.data() + 1;
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    for (size_t n : {0, 1, 7, 8, 15, 16, 17, 31, 33, 64, 65, 299}) {
      std::vector<int16_t> d16(n + 1, 0x5a5a);
      std::vector<float> d32(n + 1, 1.5f);
      p.s16(d16.data(), src, n);
      p.s32(d32.data(), src, n);
      for (size_t k = 0; k < n; ++k) {
        const uint8_t* b = src + 2 * k;
        ASSERT_EQ(static_cast<uint16_t>(d16[k]), (b[0] << 8) | b[1]) << n << " " << k;
        const uint8_t* c = src + 4 * k;
        ASSERT_EQ(std::bit_cast<uint32_t>(d32[k]),
                  (uint32_t{c[0]} << 24) | (uint32_t{c[1]} << 16) | (uint32_t{c[2]} << 8) | c[3])
            << n << " " << k;
      }
      EXPECT_EQ(d16[n], 0x5a5a);  // nothing written past n
      EXPECT_EQ(d32[n], 1.5f);
    }
  }
}

}  // namespace
}  // namespace lumora::wave
