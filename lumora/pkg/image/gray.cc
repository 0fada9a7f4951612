/*
 * Reads and writes single pixels of the luma and alpha images, and creates such images fresh or
 * over existing bytes. Each typed accessor asks PixelAt for the address of the pixel; a null
 * answer makes a read return the zero record and a write do nothing. At and Set wrap those
 * accessors with a conversion between the record and Color64. Creation is left to shared
 * templates, which get the class and a name.
 */
#include "lumora/pkg/image/gray.h"

#include "lumora/pkg/image/plane.h"

namespace lumora::image {

using internal::Load16;
using internal::Store16;

GrayColor Gray::GrayAt(int x, int y) const {
  const uint8_t* p = PixelAt(x, y);
  return p == nullptr ? GrayColor{} : GrayColor{p[0]};
}
void Gray::SetGray(int x, int y, GrayColor c) {
  if (uint8_t* p = PixelAt(x, y)) p[0] = c.Y;
}
Color64 Gray::At(int x, int y) const {
  // The check can't be left to GrayAt: its zero record is black luma, which widens to an opaque
  // colour with alpha 0xffff, while outside the bounds the result must be fully transparent.
  if (PixelAt(x, y) == nullptr) return {};
  return GrayAt(x, y).ToColor64();
}
void Gray::Set(int x, int y, Color64 c) { SetGray(x, y, GrayColor::From(c)); }

Gray16Color Gray16::Gray16At(int x, int y) const {
  const uint8_t* p = PixelAt(x, y);
  // Pixels are two bytes, high byte first, so they go through Load16 rather than a cast, which
  // would depend on the host's byte order.
  return p == nullptr ? Gray16Color{} : Gray16Color{Load16(p)};
}
void Gray16::SetGray16(int x, int y, Gray16Color c) {
  if (uint8_t* p = PixelAt(x, y)) Store16(p, c.Y);
}
Color64 Gray16::At(int x, int y) const {
  if (PixelAt(x, y) == nullptr) return {};
  return Gray16At(x, y).ToColor64();
}
void Gray16::Set(int x, int y, Color64 c) { SetGray16(x, y, Gray16Color::From(c)); }

AlphaColor Alpha::AlphaAt(int x, int y) const {
  const uint8_t* p = PixelAt(x, y);
  return p == nullptr ? AlphaColor{} : AlphaColor{p[0]};
}
void Alpha::SetAlpha(int x, int y, AlphaColor c) {
  if (uint8_t* p = PixelAt(x, y)) p[0] = c.A;
}
// No null check is needed here: the zero record outside the bounds has alpha 0 and widens to the
// all-zero colour.
Color64 Alpha::At(int x, int y) const { return AlphaAt(x, y).ToColor64(); }
void Alpha::Set(int x, int y, Color64 c) { SetAlpha(x, y, AlphaColor::From(c)); }

Alpha16Color Alpha16::Alpha16At(int x, int y) const {
  const uint8_t* p = PixelAt(x, y);
  return p == nullptr ? Alpha16Color{} : Alpha16Color{Load16(p)};
}
void Alpha16::SetAlpha16(int x, int y, Alpha16Color c) {
  if (uint8_t* p = PixelAt(x, y)) Store16(p, c.A);
}
Color64 Alpha16::At(int x, int y) const { return Alpha16At(x, y).ToColor64(); }
void Alpha16::Set(int x, int y, Color64 c) { SetAlpha16(x, y, Alpha16Color::From(c)); }

std::shared_ptr<Gray> NewGray(Rectangle r) { return internal::NewPacked<Gray>("NewGray", r); }
std::shared_ptr<Gray16> NewGray16(Rectangle r) {
  return internal::NewPacked<Gray16>("NewGray16", r);
}
std::shared_ptr<Alpha> NewAlpha(Rectangle r) { return internal::NewPacked<Alpha>("NewAlpha", r); }
std::shared_ptr<Alpha16> NewAlpha16(Rectangle r) {
  return internal::NewPacked<Alpha16>("NewAlpha16", r);
}

Expected<std::shared_ptr<Gray>> NewGrayView(std::span<uint8_t> pix, int stride, Rectangle r,
                                            std::shared_ptr<const void> owner) {
  // The span does not own its bytes; owner is moved along so that the view can keep them alive.
  return internal::NewPackedView<Gray>("Gray", pix, stride, r, std::move(owner));
}
Expected<std::shared_ptr<Gray16>> NewGray16View(std::span<uint8_t> pix, int stride, Rectangle r,
                                                std::shared_ptr<const void> owner) {
  return internal::NewPackedView<Gray16>("Gray16", pix, stride, r, std::move(owner));
}
Expected<std::shared_ptr<Alpha>> NewAlphaView(std::span<uint8_t> pix, int stride, Rectangle r,
                                              std::shared_ptr<const void> owner) {
  return internal::NewPackedView<Alpha>("Alpha", pix, stride, r, std::move(owner));
}
Expected<std::shared_ptr<Alpha16>> NewAlpha16View(std::span<uint8_t> pix, int stride, Rectangle r,
                                                  std::shared_ptr<const void> owner) {
  return internal::NewPackedView<Alpha16>("Alpha16", pix, stride, r, std::move(owner));
}

}  // namespace lumora::image
