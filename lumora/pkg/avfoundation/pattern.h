// The virtual camera's test picture, and the reader of the frame number it carries.
//
// A pattern frame carries its number in two bands of 32 square blocks across the top of the luma
// plane: the first band holds the number's bits, most significant first (a light block is a 1),
// the second band their complements, so that a damaged code is detected instead of misread. Below
// the bands the picture moves with the number (diagonal stripes and a bright square), so an encoder
// has real work to do. The blocks are width / 32 pixels wide (rounded down to even), large enough
// to survive lossy encoding at ordinary rates: the reader averages the middle of each block.
//
// Sizes: even width of at least 64 and even height of at least two block heights. Formats are the
// raw layouts "I420", "NV21" (chroma pairs Cb first), "YUY2" and "UYVY", rows tightly packed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lumora::avfoundation {

// Bytes of one tightly packed frame, or 0 for an unknown format or an unusable size.
[[nodiscard]] size_t PatternFrameSize(std::string_view format, int width, int height);

// Draws frame `number` into `frame`. False, leaving `frame` untouched, when the format or size is
// unusable or `frame` is shorter than PatternFrameSize.
[[nodiscard]] bool DrawPattern(std::span<uint8_t> frame, std::string_view format, int width,
                               int height, uint32_t number);

// The number of a raw pattern frame; nullopt when the frame is too short or carries no valid code.
[[nodiscard]] std::optional<uint32_t> PatternNumber(std::span<const uint8_t> frame,
                                                    std::string_view format, int width, int height);

// The number from a luma plane alone (a decoded image, or I420 output of another decoder):
// `stride` bytes from one row to the next.
[[nodiscard]] std::optional<uint32_t> PatternNumberFromLuma(std::span<const uint8_t> luma,
                                                            size_t stride, int width, int height);

}  // namespace lumora::avfoundation
