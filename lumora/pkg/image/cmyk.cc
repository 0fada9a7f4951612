/*
 * Reads and writes four-byte CMYK pixels and converts them to and from the common colour type.
 * Coordinates without a pixel read as a zero value and ignore writes.
 */
#include "lumora/pkg/image/cmyk.h"

#include "lumora/pkg/image/plane.h"

namespace lumora::image {

CMYKColor CMYK::CMYKAt(int x, int y) const {
  const uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  return {p[0], p[1], p[2], p[3]};
}
void CMYK::SetCMYK(int x, int y, CMYKColor c) {
  uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return;
  p[0] = c.C;
  p[1] = c.M;
  p[2] = c.Y;
  p[3] = c.K;
}
Color64 CMYK::At(int x, int y) const {
  // Tested here as well, because the zero CMYK value means no ink and would convert to opaque
  // white instead of transparent.
  if (PixelAt(x, y) == nullptr) return {};
  return CMYKAt(x, y).ToColor64();
}
void CMYK::Set(int x, int y, Color64 c) { SetCMYK(x, y, CMYKColor::From(c)); }

std::shared_ptr<CMYK> NewCMYK(Rectangle r) { return internal::NewPacked<CMYK>("NewCMYK", r); }
Expected<std::shared_ptr<CMYK>> NewCMYKView(std::span<uint8_t> pix, int stride, Rectangle r,
                                            std::shared_ptr<const void> owner) {
  return internal::NewPackedView<CMYK>("CMYK", pix, stride, r, std::move(owner));
}

}  // namespace lumora::image
