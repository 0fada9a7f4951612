// Colours and the conversions between colour spaces.
//
// `Color64` is the common currency: four 16-bit components, alpha-premultiplied (each of R, G, B
// is at most A). Every image reports its pixels as `Color64` through `At`, and every drawable
// image takes one through `Set`. An 8-bit value v widens to 16 bits as v * 0x101, and a 16-bit
// value narrows to 8 bits by keeping its top byte (c >> 8).
//
// The pixel records below are the stored forms of the image kinds. Each converts to `Color64`
// with `ToColor64()` and is made from one with `From()`, which is what `Set` of the matching
// image kind stores. Non-premultiplied records premultiply on the way out (c * a / 0xff at 8 bits,
// c * a / 0xffff at 16 bits) and divide the alpha out again on the way in.
//
// RGB <-> YCbCr is full-range BT.601 as in JFIF, in 16.16 fixed point, rounded to nearest and
// clamped to 0..255: Y = 0.299R + 0.587G + 0.114B, Cb = 128 - 0.168736R - 0.331264G + 0.5B,
// Cr = 128 + 0.5R - 0.418688G - 0.081312B, and back R = Y + 1.402(Cr-128),
// G = Y - 0.344136(Cb-128) - 0.714136(Cr-128), B = Y + 1.772(Cb-128). Greys are exact both ways:
// (v, v, v) <-> (v, 128, 128) for every v.
#pragma once

#include <cstdint>

namespace lumora::image {

// 16-bit alpha-premultiplied RGBA.
struct Color64 {
  uint16_t R = 0, G = 0, B = 0, A = 0;
  friend constexpr bool operator==(Color64, Color64) = default;
};

// The same layout, named after the image kind that stores it.
using RGBA64Color = Color64;

// 8-bit alpha-premultiplied RGBA.
struct RGBAColor {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  Color64 ToColor64() const;
  static RGBAColor From(Color64 c);
  friend constexpr bool operator==(RGBAColor, RGBAColor) = default;
};

// 8-bit RGBA, not premultiplied.
struct NRGBAColor {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  Color64 ToColor64() const;
  static NRGBAColor From(Color64 c);
  friend constexpr bool operator==(NRGBAColor, NRGBAColor) = default;
};

// 16-bit RGBA, not premultiplied.
struct NRGBA64Color {
  uint16_t R = 0, G = 0, B = 0, A = 0;
  Color64 ToColor64() const;
  static NRGBA64Color From(Color64 c);
  friend constexpr bool operator==(NRGBA64Color, NRGBA64Color) = default;
};

// 8-bit grey, opaque. `From` weighs R, G, B with the luma coefficients above.
struct GrayColor {
  uint8_t Y = 0;
  Color64 ToColor64() const;
  static GrayColor From(Color64 c);
  friend constexpr bool operator==(GrayColor, GrayColor) = default;
};

// 16-bit grey, opaque.
struct Gray16Color {
  uint16_t Y = 0;
  Color64 ToColor64() const;
  static Gray16Color From(Color64 c);
  friend constexpr bool operator==(Gray16Color, Gray16Color) = default;
};

// 8-bit alpha only: as a colour, every component equals the alpha.
struct AlphaColor {
  uint8_t A = 0;
  Color64 ToColor64() const;
  static AlphaColor From(Color64 c);
  friend constexpr bool operator==(AlphaColor, AlphaColor) = default;
};

// 16-bit alpha only.
struct Alpha16Color {
  uint16_t A = 0;
  Color64 ToColor64() const;
  static Alpha16Color From(Color64 c);
  friend constexpr bool operator==(Alpha16Color, Alpha16Color) = default;
};

// 8-bit CMYK, opaque. `ToColor64` is `CMYKToRGB` widened to 16 bits.
struct CMYKColor {
  uint8_t C = 0, M = 0, Y = 0, K = 0;
  Color64 ToColor64() const;
  static CMYKColor From(Color64 c);
  friend constexpr bool operator==(CMYKColor, CMYKColor) = default;
};

// 8-bit full-range YCbCr, opaque. `ToColor64` is `YCbCrToRGB` widened to 16 bits, so the top
// byte of each component is exactly the 8-bit conversion.
struct YCbCrColor {
  uint8_t Y = 0, Cb = 0, Cr = 0;
  Color64 ToColor64() const;
  static YCbCrColor From(Color64 c);
  friend constexpr bool operator==(YCbCrColor, YCbCrColor) = default;
};

// 8-bit YCbCr with a non-premultiplied alpha.
struct NYCbCrAColor {
  uint8_t Y = 0, Cb = 0, Cr = 0, A = 0;
  Color64 ToColor64() const;
  static NYCbCrAColor From(Color64 c);
  friend constexpr bool operator==(NYCbCrAColor, NYCbCrAColor) = default;
};

struct RGB8 {
  uint8_t R = 0, G = 0, B = 0;
  friend constexpr bool operator==(RGB8, RGB8) = default;
};

// Full-range JFIF conversions (see the top of this file).
[[nodiscard]] YCbCrColor RGBToYCbCr(uint8_t r, uint8_t g, uint8_t b);
[[nodiscard]] RGB8 YCbCrToRGB(uint8_t y, uint8_t cb, uint8_t cr);

// R = 255 (255 - C)(255 - K) / 255^2, likewise G with M and B with Y, rounded to nearest.
[[nodiscard]] RGB8 CMYKToRGB(uint8_t c, uint8_t m, uint8_t y, uint8_t k);
// K = 255 - max(R, G, B); C = 255 (max - R) / max, likewise M, Y; black is (0, 0, 0, 255).
[[nodiscard]] CMYKColor RGBToCMYK(uint8_t r, uint8_t g, uint8_t b);

}  // namespace lumora::image
