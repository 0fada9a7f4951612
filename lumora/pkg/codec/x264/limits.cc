/*
 * Rejects frame sizes beyond the side or macroblock limit, with an error that states the size and
 * the limit it exceeds.
 */
#include <fmt/format.h>

#include "lumora/pkg/codec/x264/x264.h"

namespace lumora::x264 {

Error CheckFrameSize(int64_t width, int64_t height) {
  if (width > kMaxFrameSide || height > kMaxFrameSide) {
    return Errorf("cannot encode frames of {}x{}: x264 takes at most {} pixels a side", width,
                  height, kMaxFrameSide);
  }
  // Partial blocks count as whole ones: 1920x1080 gives 120 x 68 = 8160.
  const int64_t macroblocks = ((width + 15) / 16) * ((height + 15) / 16);
  if (macroblocks > kMaxFrameMacroblocks) {
    return Errorf(
        "cannot encode frames of {}x{}: {} macroblocks, more than the {} of the largest H.264 "
        "level",
        width, height, macroblocks, kMaxFrameMacroblocks);
  }
  return {};
}

}  // namespace lumora::x264
