/*
 * Finds where the first picture in a buffer ends by hopping from marker to marker. Nothing is kept
 * between calls, so after kNeedMore the caller passes the same bytes again with more behind them.
 */
#include "lumora/pkg/avfoundation/jpeg_split.h"

namespace lumora::avfoundation::internal {
namespace {

constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA, kTEM = 0x01;

bool IsRST(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

JPEGScan Frame(size_t n) { return {JPEGScan::kFrame, n, {}}; }
JPEGScan More(size_t limit_check) {
  if (limit_check > kMaxJPEGFrame) {
    return {JPEGScan::kInvalid, 0, "a JPEG picture longer than 64 MiB"};
  }
  return {};
}

}  // namespace

JPEGScan ScanJPEG(std::span<const uint8_t> d) {
  const size_t n = d.size();
  if (n < 2) return More(n);
  if (d[0] != 0xFF || d[1] != kSOI) {
    return {JPEGScan::kInvalid, 0, "no JPEG start-of-image marker"};
  }
  size_t pos = 2;
  for (;;) {
    if (pos > kMaxJPEGFrame) return More(pos);
    // Stray bytes before a marker are passed over.
    while (pos < n && d[pos] != 0xFF) ++pos;
    // Fill bytes.
    while (pos + 1 < n && d[pos + 1] == 0xFF) ++pos;
    if (pos + 1 >= n) return More(pos);
    const uint8_t m = d[pos + 1];
    if (m == kEOI) return Frame(pos + 2);
    // The length stops before this marker, which leaves it as the first two bytes of the next
    // picture.
    if (m == kSOI) return Frame(pos);  // the picture was cut short
    if (IsRST(m) || m == kTEM || m == 0x00) {
      pos += 2;
      continue;
    }
    if (pos + 3 >= n) return More(pos);
    const size_t len = (size_t{d[pos + 2]} << 8) | d[pos + 3];
    if (len < 2) return {JPEGScan::kInvalid, 0, "a JPEG marker segment of length below 2"};
    // The length counts its own two bytes but not the marker: FF E0 00 10 advances by 18. This may
    // step past the end of the data; the bounds checks then ask for more.
    pos += 2 + len;
    if (m != kSOS) continue;
    // Entropy-coded data: up to the first marker that is neither a stuffed zero nor a restart.
    for (;;) {
      while (pos < n && d[pos] != 0xFF) ++pos;
      if (pos + 1 >= n) return More(pos);
      const uint8_t next = d[pos + 1];
      if (next == 0x00 || IsRST(next)) {
        pos += 2;
      } else if (next == 0xFF) {
        ++pos;
      } else {
        // `pos` stays on the marker, so the outer loop handles it, be it another segment or the
        // end.
        break;
      }
      if (pos > kMaxJPEGFrame) return More(pos);
    }
  }
}

}  // namespace lumora::avfoundation::internal
