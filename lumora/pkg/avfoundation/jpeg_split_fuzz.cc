// Splits arbitrary bytes as an MJPEG file: never reads past them, and every picture found lies
// inside them and makes progress.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lumora/pkg/avfoundation/jpeg_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    const lumora::avfoundation::internal::JPEGScan scan =
        lumora::avfoundation::internal::ScanJPEG(rest);
    if (scan.status != lumora::avfoundation::internal::JPEGScan::kFrame) break;
    if (scan.length < 2 || scan.length > rest.size()) std::abort();
    rest = rest.subspan(scan.length);
  }
  return 0;
}
