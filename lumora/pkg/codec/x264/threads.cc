#include "lumora/pkg/codec/x264/threads.h"

#include <algorithm>

namespace lumora::x264 {

int threadsFor(int width, int height, unsigned cores) {
  if (width <= 0 || height <= 0) return 1;
  const long pixels = static_cast<long>(width) * height;
  long threads = (pixels + kPixelsPerThread - 1) / kPixelsPerThread;
  if (cores != 0) threads = std::min<long>(threads, std::max<long>(1, cores / 2));
  // x264 gives each sliced thread at least four macroblock rows.
  threads = std::min<long>(threads, std::max(1, (height + 15) / 16 / 4));
  return static_cast<int>(std::max<long>(1, threads));
}

}  // namespace lumora::x264
