/*
 * Draws numbered test frames and reads the number back from their luma. Drawing asks `Picture` for
 * each sample by pixel position and only the placement of the bytes depends on the layout; reading
 * goes the other way, with a small accessor per layout feeding the shared `ReadCode`. Both sides
 * take the block geometry from `BlockSize` and the accepted sizes from `UsableSize`, so a change
 * to either affects writer and reader alike.
 */
#include "lumora/pkg/avfoundation/pattern.h"

#include <algorithm>

namespace lumora::avfoundation {
namespace {

constexpr int kBits = 32;
constexpr uint8_t kLight = 235;
constexpr uint8_t kDark = 16;

enum class Layout { kNone, kI420, kNV21, kYUY2, kUYVY };

Layout LayoutOf(std::string_view format) {
  if (format == "I420") return Layout::kI420;
  if (format == "NV21") return Layout::kNV21;
  if (format == "YUY2") return Layout::kYUY2;
  if (format == "UYVY") return Layout::kUYVY;
  return Layout::kNone;
}

// Width 320 gives 10; width 100 gives 3, rounded down to 2, so the 32 blocks cover 64 columns and
// 36 are left over.
int BlockSize(int width) { return (width / kBits) & ~1; }

bool UsableSize(int width, int height) {
  if (width < 64 || height < 4 || width % 2 != 0 || height % 2 != 0) return false;
  // With both sides at most 16384, byte counts and the block sums in `ReadCode` stay well within
  // 32 bits.
  if (width > (1 << 14) || height > (1 << 14)) return false;
  return height >= 2 * BlockSize(width);
}

// The picture, one function per plane, so that every layout draws the same image.
struct Picture {
  int width;
  int height;
  uint32_t number;
  int block;
  int square;
  int square_x;
  int square_y;

  Picture(int w, int h, uint32_t n) : width(w), height(h), number(n), block(BlockSize(w)) {
    // For 320x240 the square is 30 wide, the bands take 20 rows, and its corner cycles through 291
    // columns and 191 rows.
    square = std::max(2, std::min(w, h) / 8);
    const int band = 2 * block;
    square_x = static_cast<int>((uint64_t{n} * 4) % static_cast<uint64_t>(w - square + 1));
    // A low picture may have no room below the bands: 64x4 gives 4 - 4 - 2 + 1 = -1. Raising it to
    // 1 keeps the modulus valid, and the square then falls outside the picture.
    const int room = std::max(1, h - band - square + 1);
    square_y = band + static_cast<int>((uint64_t{n} * 2) % static_cast<uint64_t>(room));
  }

  uint8_t Luma(int x, int y) const {
    if (y < 2 * block) {
      // Columns right of the last block are mid-grey. Without this return the shift below would go
      // negative there.
      if (x >= kBits * block) return 128;
      int bit = (number >> (kBits - 1 - x / block)) & 1;
      if (y >= block) bit ^= 1;
      return bit ? kLight : kDark;
    }
    if (x >= square_x && x < square_x + square && y >= square_y && y < square_y + square) {
      return kLight;
    }
    // The stripes range from 24 to 223, so the square at 235 stands out. Adding 3 per frame shifts
    // them three pixels to the left, and the 64-bit sum does not wrap for large numbers.
    return static_cast<uint8_t>(24 + (static_cast<uint64_t>(x) + y + 3ull * number) % 200);
  }

  // Chroma at a full-resolution position (the top-left pixel of the chroma sample).
  uint8_t Cb(int x, int y) const {
    // 128 is neutral chroma, which leaves the code bands grey.
    if (y < 2 * block) return 128;
    return static_cast<uint8_t>(96 + (static_cast<uint64_t>(x / 4) + number) % 64);
  }
  uint8_t Cr(int x, int y) const {
    if (y < 2 * block) return 128;
    return static_cast<uint8_t>(96 + (static_cast<uint64_t>(x / 8 + y / 4) + 2ull * number) % 64);
  }
};

template <typename LumaAt>
std::optional<uint32_t> ReadCode(int width, LumaAt luma_at) {
  const int block = BlockSize(width);
  // Skipping a quarter block on each side avoids edges blurred by an encoder. A block of 10
  // averages its middle 6x6 pixels; a block of 2 has margin 0 and uses all four, so `count` is
  // never zero.
  const int margin = block / 4;
  uint32_t value = 0;
  for (int i = 0; i < kBits; ++i) {
    bool bits[2];
    for (int band = 0; band < 2; ++band) {
      unsigned sum = 0;
      unsigned count = 0;
      for (int y = band * block + margin; y < (band + 1) * block - margin; ++y) {
        for (int x = i * block + margin; x < (i + 1) * block - margin; ++x) {
          sum += luma_at(x, y);
          ++count;
        }
      }
      // Same as a mean of at least 128, without the rounding of a division.
      bits[band] = sum >= 128u * count;
    }
    // The bands are complements, so equal bits mean that one of the two blocks was damaged.
    if (bits[0] == bits[1]) return std::nullopt;
    value = (value << 1) | (bits[0] ? 1u : 0u);
  }
  return value;
}

}  // namespace

size_t PatternFrameSize(std::string_view format, int width, int height) {
  const Layout layout = LayoutOf(format);
  if (layout == Layout::kNone || !UsableSize(width, height)) return 0;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Even sides make the halves exact: 320x240 takes 115200 bytes with quarter-size chroma and
  // 153600 when packed.
  return (layout == Layout::kYUY2 || layout == Layout::kUYVY) ? 2 * n : n + n / 2;
}

bool DrawPattern(std::span<uint8_t> frame, std::string_view format, int width, int height,
                 uint32_t number) {
  const size_t size = PatternFrameSize(format, width, height);
  if (size == 0 || frame.size() < size) return false;
  const Picture pic(width, height, number);
  const size_t w = static_cast<size_t>(width);
  const size_t n = w * static_cast<size_t>(height);
  uint8_t* out = frame.data();
  switch (LayoutOf(format)) {
    case Layout::kI420:
    case Layout::kNV21: {
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) out[y * w + x] = pic.Luma(x, y);
      }
      const bool planar = LayoutOf(format) == Layout::kI420;
      const size_t cw = w / 2;
      for (int cy = 0; cy < height / 2; ++cy) {
        for (int cx = 0; cx < width / 2; ++cx) {
          const uint8_t cb = pic.Cb(2 * cx, 2 * cy);
          const uint8_t cr = pic.Cr(2 * cx, 2 * cy);
          if (planar) {
            out[n + cy * cw + cx] = cb;
            // The second chroma plane follows the first, which holds n / 4 bytes.
            out[n + n / 4 + cy * cw + cx] = cr;
          } else {
            // A row of w / 2 chroma pairs is as long as a luma row, hence the step of `w`.
            out[n + cy * w + 2 * cx] = cb;
            out[n + cy * w + 2 * cx + 1] = cr;
          }
        }
      }
      break;
    }
    case Layout::kYUY2:
    case Layout::kUYVY: {
      const bool yuy2 = LayoutOf(format) == Layout::kYUY2;
      for (int y = 0; y < height; ++y) {
        uint8_t* row = out + y * w * 2;
        for (int x = 0; x < width; x += 2) {
          // Two neighbouring pixels share four bytes and one chroma pair, taken at the left pixel.
          // `UsableSize` has refused odd widths, so `x + 1` stays in the row.
          uint8_t* g = row + x * 2;
          const uint8_t y0 = pic.Luma(x, y);
          const uint8_t y1 = pic.Luma(x + 1, y);
          const uint8_t cb = pic.Cb(x, y);
          const uint8_t cr = pic.Cr(x, y);
          if (yuy2) {
            g[0] = y0, g[1] = cb, g[2] = y1, g[3] = cr;
          } else {
            g[0] = cb, g[1] = y0, g[2] = cr, g[3] = y1;
          }
        }
      }
      break;
    }
    case Layout::kNone:
      return false;
  }
  return true;
}

std::optional<uint32_t> PatternNumber(std::span<const uint8_t> frame, std::string_view format,
                                      int width, int height) {
  const size_t size = PatternFrameSize(format, width, height);
  if (size == 0 || frame.size() < size) return std::nullopt;
  const size_t w = static_cast<size_t>(width);
  const uint8_t* in = frame.data();
  switch (LayoutOf(format)) {
    case Layout::kI420:
    case Layout::kNV21:
      return ReadCode(width, [&](int x, int y) { return in[y * w + x]; });
    case Layout::kYUY2:
      // Luma sits in the even bytes here and in the odd bytes for UYVY.
      return ReadCode(width, [&](int x, int y) { return in[(y * w + x) * 2]; });
    case Layout::kUYVY:
      return ReadCode(width, [&](int x, int y) { return in[(y * w + x) * 2 + 1]; });
    case Layout::kNone:
      break;
  }
  return std::nullopt;
}

std::optional<uint32_t> PatternNumberFromLuma(std::span<const uint8_t> luma, size_t stride,
                                              int width, int height) {
  if (!UsableSize(width, height) || stride < static_cast<size_t>(width)) return std::nullopt;
  const size_t rows = 2 * static_cast<size_t>(BlockSize(width));
  // Only the code bands need to be present, and the last row needs no padding: width 320 with
  // stride 352 requires 19 * 352 + 320 = 7008 bytes.
  if (luma.size() < (rows - 1) * stride + static_cast<size_t>(width)) return std::nullopt;
  const uint8_t* in = luma.data();
  return ReadCode(width, [&](int x, int y) { return in[y * stride + x]; });
}

}  // namespace lumora::avfoundation
