// The pattern reader runs over frames decoded from other programs' output: any bytes at any
// claimed size read cleanly or give no number.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lumora/pkg/avfoundation/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static constexpr const char* kFormats[] = {"I420", "NV21", "YUY2", "UYVY", "MJPEG"};
  const char* format = kFormats[data[0] % 5];
  const int width = data[1] * 8 + (data[2] & 7);
  const int height = data[3] * 2 + (data[4] & 1);
  const std::span<const uint8_t> frame(data + 5, size - 5);
  (void)lumora::avfoundation::PatternNumber(frame, format, width, height);
  (void)lumora::avfoundation::PatternNumberFromLuma(frame, static_cast<size_t>(width) + data[2],
                                                    width, height);
  return 0;
}
