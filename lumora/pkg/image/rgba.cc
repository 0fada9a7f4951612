#include "lumora/pkg/image/rgba.h"

#include "lumora/pkg/image/plane.h"

namespace lumora::image {

using internal::Load16;
using internal::Store16;

RGBAColor RGBA::RGBAAt(int x, int y) const {
  const uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  return {p[0], p[1], p[2], p[3]};
}
void RGBA::SetRGBA(int x, int y, RGBAColor c) {
  uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return;
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}
Color64 RGBA::At(int x, int y) const { return RGBAAt(x, y).ToColor64(); }
void RGBA::Set(int x, int y, Color64 c) { SetRGBA(x, y, RGBAColor::From(c)); }

Color64 RGBA64::At(int x, int y) const {
  const uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  return {Load16(p), Load16(p + 2), Load16(p + 4), Load16(p + 6)};
}
void RGBA64::Set(int x, int y, Color64 c) {
  uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return;
  Store16(p, c.R);
  Store16(p + 2, c.G);
  Store16(p + 4, c.B);
  Store16(p + 6, c.A);
}

NRGBAColor NRGBA::NRGBAAt(int x, int y) const {
  const uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  return {p[0], p[1], p[2], p[3]};
}
void NRGBA::SetNRGBA(int x, int y, NRGBAColor c) {
  uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return;
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}
Color64 NRGBA::At(int x, int y) const { return NRGBAAt(x, y).ToColor64(); }
void NRGBA::Set(int x, int y, Color64 c) { SetNRGBA(x, y, NRGBAColor::From(c)); }

NRGBA64Color NRGBA64::NRGBA64At(int x, int y) const {
  const uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  return {Load16(p), Load16(p + 2), Load16(p + 4), Load16(p + 6)};
}
void NRGBA64::SetNRGBA64(int x, int y, NRGBA64Color c) {
  uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return;
  Store16(p, c.R);
  Store16(p + 2, c.G);
  Store16(p + 4, c.B);
  Store16(p + 6, c.A);
}
Color64 NRGBA64::At(int x, int y) const { return NRGBA64At(x, y).ToColor64(); }
void NRGBA64::Set(int x, int y, Color64 c) { SetNRGBA64(x, y, NRGBA64Color::From(c)); }

std::shared_ptr<RGBA> NewRGBA(Rectangle r) { return internal::NewPacked<RGBA>("NewRGBA", r); }
std::shared_ptr<RGBA64> NewRGBA64(Rectangle r) {
  return internal::NewPacked<RGBA64>("NewRGBA64", r);
}
std::shared_ptr<NRGBA> NewNRGBA(Rectangle r) { return internal::NewPacked<NRGBA>("NewNRGBA", r); }
std::shared_ptr<NRGBA64> NewNRGBA64(Rectangle r) {
  return internal::NewPacked<NRGBA64>("NewNRGBA64", r);
}

Expected<std::shared_ptr<RGBA>> NewRGBAView(std::span<uint8_t> pix, int stride, Rectangle r,
                                            std::shared_ptr<const void> owner) {
  return internal::NewPackedView<RGBA>("RGBA", pix, stride, r, std::move(owner));
}
Expected<std::shared_ptr<RGBA64>> NewRGBA64View(std::span<uint8_t> pix, int stride, Rectangle r,
                                                std::shared_ptr<const void> owner) {
  return internal::NewPackedView<RGBA64>("RGBA64", pix, stride, r, std::move(owner));
}
Expected<std::shared_ptr<NRGBA>> NewNRGBAView(std::span<uint8_t> pix, int stride, Rectangle r,
                                              std::shared_ptr<const void> owner) {
  return internal::NewPackedView<NRGBA>("NRGBA", pix, stride, r, std::move(owner));
}
Expected<std::shared_ptr<NRGBA64>> NewNRGBA64View(std::span<uint8_t> pix, int stride, Rectangle r,
                                                  std::shared_ptr<const void> owner) {
  return internal::NewPackedView<NRGBA64>("NRGBA64", pix, stride, r, std::move(owner));
}

}  // namespace lumora::image
