#include "lumora/pkg/codec/x264/threads.h"

#include <gtest/gtest.h>

namespace lumora::x264 {
namespace {

TEST(ThreadsFor, GrowsWithTheFrameAndStaysWithinHalfTheMachine) {
  struct Case {
    int w, h;
    unsigned cores;
    int want;
  } cases[] = {
      {320, 240, 16, 1},   {640, 480, 16, 1},   {1280, 720, 16, 2},
      {1920, 1080, 16, 4}, {3840, 2160, 16, 8}, {7680, 4320, 16, 8},  // half of 16 cores at most
      {1920, 1080, 4, 2},  {1920, 1080, 2, 1},  {1920, 1080, 1, 1},
      {1920, 1080, 0, 4},  // unknown machine: the size decides
      {8192, 16, 16, 1},   // one macroblock row: one slice
      {0, 480, 16, 1},     {640, -2, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " on " << c.cores << " cores");
    EXPECT_EQ(threadsFor(c.w, c.h, c.cores), c.want);
  }
}

}  // namespace
}  // namespace lumora::x264
