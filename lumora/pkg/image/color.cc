/*
 * Converts each stored pixel record to the premultiplied 16-bit colour and back. Records with a
 * separate alpha multiply it in on the way out and divide it out before storing, while the YCbCr
 * and CMYK records pass through 8-bit RGB. All of it is integer arithmetic without shared state.
 */
#include "lumora/pkg/image/color.h"

#include <algorithm>

namespace lumora::image {
namespace {

constexpr uint16_t Widen(uint8_t v) { return static_cast<uint16_t>(v * 0x101); }
constexpr uint8_t Narrow(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// A 16.16 fixed-point value, already offset by one half, to 0..255.
constexpr uint8_t ClampShift(int32_t v) {
  // The shift rounds a negative value down, so it stays below zero and is clamped to 0.
  return static_cast<uint8_t>(std::clamp(v >> 16, int32_t{0}, int32_t{255}));
}

// c * a / 0xff: premultiplies a 16-bit component by an 8-bit alpha.
constexpr uint16_t Premul8(uint16_t c, uint8_t a) {
  // Full intensity ends exactly at the alpha: 0xffff with a = 0x80 gives 65535 * 128 / 255 =
  // 0x8080, which is also the widened alpha, so no component exceeds A.
  return static_cast<uint16_t>(uint32_t{c} * a / 0xff);
}

// c * 0xffff / a, for premultiplied components (c <= a); clamped for components that are not.
constexpr uint16_t Unpremul(uint16_t c, uint16_t a) {
  // Needs a > 0, which Unpremultiply ensures. The product fits 32 bits even for 0xffff * 0xffff.
  return static_cast<uint16_t>(std::min<uint32_t>(uint32_t{c} * 0xffff / a, 0xffff));
}

// The colour without its alpha divided in; zero for transparent colours.
constexpr Color64 Unpremultiply(Color64 c) {
  if (c.A == 0xffff) return c;
  if (c.A == 0) return {};
  return {Unpremul(c.R, c.A), Unpremul(c.G, c.A), Unpremul(c.B, c.A), c.A};
}

constexpr Color64 Opaque(RGB8 c) { return {Widen(c.R), Widen(c.G), Widen(c.B), 0xffff}; }

}  // namespace

Color64 RGBAColor::ToColor64() const { return {Widen(R), Widen(G), Widen(B), Widen(A)}; }
RGBAColor RGBAColor::From(Color64 c) {
  return {Narrow(c.R), Narrow(c.G), Narrow(c.B), Narrow(c.A)};
}

Color64 NRGBAColor::ToColor64() const {
  return {Premul8(Widen(R), A), Premul8(Widen(G), A), Premul8(Widen(B), A), Widen(A)};
}
NRGBAColor NRGBAColor::From(Color64 c) {
  c = Unpremultiply(c);
  return {Narrow(c.R), Narrow(c.G), Narrow(c.B), Narrow(c.A)};
}

Color64 NRGBA64Color::ToColor64() const {
  auto pm = [this](uint16_t v) { return static_cast<uint16_t>(uint32_t{v} * A / 0xffff); };
  return {pm(R), pm(G), pm(B), A};
}
NRGBA64Color NRGBA64Color::From(Color64 c) {
  c = Unpremultiply(c);
  return {c.R, c.G, c.B, c.A};
}

Color64 GrayColor::ToColor64() const { return {Widen(Y), Widen(Y), Widen(Y), 0xffff}; }
// The added half rounds the 16-bit luma, and the shift by 24 then keeps its top byte, so the
// result equals Gray16Color::From narrowed to 8 bits.
GrayColor GrayColor::From(Color64 c) {
  // The luma weights sum to 1 << 16, so the sum fits 32 bits.
  const uint32_t y = (19595u * c.R + 38470u * c.G + 7471u * c.B + (1u << 15)) >> 24;
  return {static_cast<uint8_t>(y)};
}

Color64 Gray16Color::ToColor64() const { return {Y, Y, Y, 0xffff}; }
Gray16Color Gray16Color::From(Color64 c) {
  const uint32_t y = (19595u * c.R + 38470u * c.G + 7471u * c.B + (1u << 15)) >> 16;
  return {static_cast<uint16_t>(y)};
}

Color64 AlphaColor::ToColor64() const { return {Widen(A), Widen(A), Widen(A), Widen(A)}; }
AlphaColor AlphaColor::From(Color64 c) { return {Narrow(c.A)}; }

Color64 Alpha16Color::ToColor64() const { return {A, A, A, A}; }
Alpha16Color Alpha16Color::From(Color64 c) { return {c.A}; }

Color64 CMYKColor::ToColor64() const { return Opaque(CMYKToRGB(C, M, Y, K)); }
// The alpha is dropped without being divided out, so a translucent colour is stored as if drawn
// over black: half-transparent white (0x8080 in each component) becomes K = 127 with no other ink.
CMYKColor CMYKColor::From(Color64 c) { return RGBToCMYK(Narrow(c.R), Narrow(c.G), Narrow(c.B)); }

Color64 YCbCrColor::ToColor64() const { return Opaque(YCbCrToRGB(Y, Cb, Cr)); }
YCbCrColor YCbCrColor::From(Color64 c) { return RGBToYCbCr(Narrow(c.R), Narrow(c.G), Narrow(c.B)); }

Color64 NYCbCrAColor::ToColor64() const {
  const RGB8 rgb = YCbCrToRGB(Y, Cb, Cr);
  return {Premul8(Widen(rgb.R), A), Premul8(Widen(rgb.G), A), Premul8(Widen(rgb.B), A), Widen(A)};
}
NYCbCrAColor NYCbCrAColor::From(Color64 c) {
  // The division comes first, so the YCbCr values describe the full colour and ToColor64 can
  // multiply the alpha in again.
  c = Unpremultiply(c);
  const YCbCrColor ycc = RGBToYCbCr(Narrow(c.R), Narrow(c.G), Narrow(c.B));
  return {ycc.Y, ycc.Cb, ycc.Cr, Narrow(c.A)};
}

// The coefficients are the JFIF ones scaled by 1 << 16 and rounded; each row sums to exactly
// 1 << 16 (Y) or 0 (Cb, Cr), which keeps greys exact.
YCbCrColor RGBToYCbCr(uint8_t r8, uint8_t g8, uint8_t b8) {
  const int32_t r = r8, g = g8, b = b8;
  constexpr int32_t kHalf = 1 << 15;
  constexpr int32_t kOffset = (128 << 16) + kHalf;
  const int32_t y = 19595 * r + 38470 * g + 7471 * b + kHalf;
  // The offset centres chroma on 128 and includes the rounding half. Pure blue gives 32768 * 255 +
  // kOffset = 256 << 16, one above the range, which is why the clamp is needed here too.
  const int32_t cb = -11058 * r - 21710 * g + 32768 * b + kOffset;
  const int32_t cr = 32768 * r - 27439 * g - 5329 * b + kOffset;
  return {ClampShift(y), ClampShift(cb), ClampShift(cr)};
}

RGB8 YCbCrToRGB(uint8_t y8, uint8_t cb8, uint8_t cr8) {
  // The rounding half is added once here and carried into all three channels.
  const int32_t y = (int32_t{y8} << 16) + (1 << 15);
  const int32_t cb = int32_t{cb8} - 128, cr = int32_t{cr8} - 128;
  return {ClampShift(y + 91881 * cr), ClampShift(y - 22553 * cb - 46802 * cr),
          ClampShift(y + 116130 * cb)};
}

RGB8 CMYKToRGB(uint8_t c, uint8_t m, uint8_t y, uint8_t k) {
  // w is the light that black lets through. Adding 127 before dividing by 255 rounds to nearest: C
  // = 0 with K = 155 gives (255 * 100 + 127) / 255 = 100.
  const uint32_t w = 255u - k;
  auto ch = [w](uint8_t v) { return static_cast<uint8_t>(((255u - v) * w + 127) / 255); };
  return {ch(c), ch(m), ch(y)};
}

CMYKColor RGBToCMYK(uint8_t r, uint8_t g, uint8_t b) {
  const uint32_t w = std::max({r, g, b});
  // Black has no largest component to divide by, so it is answered before the division. For (200,
  // 100, 0), w is 200 and the result is C = 0, M = 128, Y = 255, K = 55.
  if (w == 0) return {0, 0, 0, 255};
  auto ch = [w](uint8_t v) { return static_cast<uint8_t>(((w - v) * 255 + w / 2) / w); };
  return {ch(r), ch(g), ch(b), static_cast<uint8_t>(255 - w)};
}

}  // namespace lumora::image
