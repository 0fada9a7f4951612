// Names of raw frame layouts.
//
// A `Format` is a plain text compared byte for byte ("I420", "NV21", "YUY2", "UYVY", "MJPEG").
// This header has no dependencies so that property records can name formats.
#pragma once

#include <string>

namespace lumora::frame {

using Format = std::string;

inline constexpr const char* FormatI420 = "I420";
inline constexpr const char* FormatNV21 = "NV21";
inline constexpr const char* FormatYUY2 = "YUY2";
inline constexpr const char* FormatUYVY = "UYVY";
inline constexpr const char* FormatMJPEG = "MJPEG";

}  // namespace lumora::frame
