// The YCbCr and grey JPEGs of the MJPEG decoder, decoded with libjpeg-turbo's libjpeg interface
// straight into planes at the picture's own sampling.
//
// libjpeg reports recoverable trouble as warnings. The decoder keeps a picture whose only
// warnings leave every sample decoded (stray bytes before a marker, an unknown JFIF revision or
// Adobe transform code, a bad ICC marker) and refuses it with the warning's text for any other:
// those mean missing or damaged entropy-coded data (a truncated frame, a bad Huffman code), where
// libjpeg would fill the rest with grey. A picture with more than 500 scans is refused.
#pragma once

#include <cstdint>
#include <span>

#include "lumora/base/expected.h"
#include "lumora/pkg/io/video/video.h"

namespace lumora::frame::internal {

// The picture's colour space as stored: whether `decodeRawJPEG` takes it.
enum class JPEGKind { kYCbCr, kGray, kOther };

struct JPEGHeader {
  int width = 0;
  int height = 0;
  JPEGKind kind = JPEGKind::kOther;
};

// Reads the header; the libjpeg error text when there is no readable one.
[[nodiscard]] Expected<JPEGHeader> readJPEGHeader(std::span<const uint8_t> jpeg);

// Decodes a JPEG of kind kYCbCr or kGray: a YCbCr image at its subsampling (4:4:4, 4:2:2, 4:2:0,
// 4:4:0, 4:1:1 or 4:1:0), or a Gray image.
[[nodiscard]] video::ReadResult decodeRawJPEG(std::span<const uint8_t> jpeg);

}  // namespace lumora::frame::internal
