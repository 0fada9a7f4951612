// The byte loops under the colour converters: chroma reduction to 4:2:0 and full-range
// RGB <-> YCbCr 4:4:4.
//
// Plain loops over 8-bit planes with 32-bit integer results, written for the vector units and
// compiled once per instruction set; the widest one the CPU has is chosen at run time. Every path
// gives exactly the bytes of the plain scalar formula.
//
// The loops do not check their arguments: every plane must hold `rows` (or `height`) rows of the
// given stride, the last one at least as long as the samples it covers, and output planes must
// not overlap input planes. A non-positive size does nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lumora::video {

// 4:4:4 to 4:2:0, each of Cb and Cr: dst[r][c] = (src[2r][2c] + src[2r][2c+1] + src[2r+1][2c] +
// src[2r+1][2c+1]) >> 2, for r < rows, c < cols.
void i444ToI420(uint8_t* dstCb, uint8_t* dstCr, int32_t dstStride, const uint8_t* cb,
                const uint8_t* cr, int32_t stride, int32_t cols, int32_t rows);

// 4:2:2 to 4:2:0, each of Cb and Cr: dst[r][c] = (src[2r][c] + src[2r+1][c]) >> 1.
void i422ToI420(uint8_t* dstCb, uint8_t* dstCr, int32_t dstStride, const uint8_t* cb,
                const uint8_t* cr, int32_t stride, int32_t cols, int32_t rows);

// Interleaved 4:2:2 (YUY2 groups Y0 Cb Y1 Cr, or UYVY groups Cb Y0 Cr Y1 when `uyvy`) to planes.
// Source rows start at a group and hold (width + 1) / 2 groups; an odd width leaves the second
// luma sample of each row's last group unread.
//
// packedToI420 reads 2 * rows source rows: source rows 2r and 2r + 1 give luma rows 2r and
// 2r + 1, and chroma row r = (Cb of row 2r + Cb of row 2r + 1) >> 1 (Cr the same), the bytes of
// splitting into 4:2:2 and then reducing with i422ToI420.
void packedToI420(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
                  const uint8_t* src, int32_t srcStride, int32_t width, int32_t rows, bool uyvy);

// packedToI422 splits `rows` source rows into as many luma and chroma rows.
void packedToI422(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
                  const uint8_t* src, int32_t srcStride, int32_t width, int32_t rows, bool uyvy);

// RGBA (alpha ignored) to YCbCr 4:4:4:
//   Y  = (77R + 150G + 29B) >> 8
//   Cb = (-43R - 85G + 128B + 32768) >> 8
//   Cr = (128R - 107G - 21B + 32768) >> 8
void rgbaToI444(uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t yStride, int32_t cStride,
                const uint8_t* rgba, int32_t rgbaStride, int32_t width, int32_t height);

// RGBA to Y and 4:2:0 chroma in one pass, reading 2 * rows rows of 2 * cols pixels: Y as
// rgbaToI444 gives it, and each chroma sample the i444ToI420 average of the four samples that
// rgbaToI444 gives for its 2x2 block (the bytes of the two loops in turn).
void rgbaToI420(uint8_t* y, int32_t yStride, uint8_t* cb, uint8_t* cr, int32_t cStride,
                const uint8_t* rgba, int32_t rgbaStride, int32_t cols, int32_t rows);

// YCbCr 4:4:4 to RGBA, with y = 256Y, u = Cb - 128, v = Cr - 128 and clamp to 0..65535:
//   R = clamp(y + 359v) >> 8, G = clamp(y - 88u - 183v) >> 8, B = clamp(y + 454u) >> 8, A = 255
void i444ToRGBA(uint8_t* rgba, int32_t rgbaStride, const uint8_t* y, const uint8_t* cb,
                const uint8_t* cr, int32_t yStride, int32_t cStride, int32_t width, int32_t height);

// The compiled paths, for tests and benchmarks that compare them.
namespace kernels {

using ChromaFn = decltype(&::lumora::video::i444ToI420);
using RGBAToI444Fn = decltype(&::lumora::video::rgbaToI444);
using RGBAToI420Fn = decltype(&::lumora::video::rgbaToI420);
using I444ToRGBAFn = decltype(&::lumora::video::i444ToRGBA);
using PackedFn = decltype(&::lumora::video::packedToI420);

struct Set {
  std::string_view name;
  ChromaFn i444ToI420;
  ChromaFn i422ToI420;
  RGBAToI444Fn rgbaToI444;
  I444ToRGBAFn i444ToRGBA;
  PackedFn packedToI420;
  PackedFn packedToI422;
  RGBAToI420Fn rgbaToI420;
};

// Every path that this CPU can run, the baseline one first; the last is the one in use.
std::span<const Set> Available();

}  // namespace kernels

}  // namespace lumora::video
