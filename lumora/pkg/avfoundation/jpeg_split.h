// Splitting a stream of concatenated JPEGs (an MJPEG file as `ffmpeg -f mjpeg` writes it) into
// its pictures.
//
// The scan follows the marker segments by their lengths, so thumbnails inside APPn segments do not
// end a picture early, and it walks the entropy-coded data of each scan to the marker that ends
// it. Bytes that stand where a marker should (stray bytes between segments) are passed over, as a
// JPEG decoder passes over them; a picture whose scan data is cut short by the start of the next
// picture ends where the next one starts (the decoder then refuses it for its missing data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace lumora::avfoundation::internal {

// Pictures longer than this are refused rather than buffered.
inline constexpr size_t kMaxJPEGFrame = size_t{64} << 20;

struct JPEGScan {
  enum Status { kNeedMore, kFrame, kInvalid };
  Status status = kNeedMore;
  // kFrame: the picture's length from the first byte.
  size_t length = 0;
  // kInvalid: why.
  std::string why;
};

// Looks for the picture that starts at data[0]: kFrame with its length once its end-of-image
// marker (or the next picture's start) is in `data`, kNeedMore while it is not, kInvalid when the
// bytes do not start a JPEG or the picture grows past kMaxJPEGFrame.
[[nodiscard]] JPEGScan ScanJPEG(std::span<const uint8_t> data);

}  // namespace lumora::avfoundation::internal
