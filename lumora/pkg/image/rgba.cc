/*
 * Reads, writes and creates images whose pixels are four components side by side, 8 or 16 bits
 * each. An access asks PixelAt for the pixel's address and hands it to a load or store helper,
 * which also deals with the null that marks a missing pixel. At and Set add a conversion between
 * Color64 and the stored colour record where the two differ. Constructors leave allocation and
 * layout checks to the shared templates.
 */
#include "lumora/pkg/image/rgba.h"

#include "lumora/pkg/image/plane.h"

namespace lumora::image {

namespace {

// The four components of an RGBA-like pixel, 8 bits each or 16 bits each (big-endian), in
// R, G, B, A order; `C` is the colour record of the kind. A pixel outside the image reads as zero
// and is not written.
template <typename C>
C load8(const uint8_t* p) {
  if (p == nullptr) return {};
  // Components are taken by position, so C must declare its fields in the order R, G, B, A.
  return {p[0], p[1], p[2], p[3]};
}
template <typename C>
void store8(uint8_t* p, C c) {
  if (p == nullptr) return;
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}
template <typename C>
C load16(const uint8_t* p) {
  if (p == nullptr) return {};
  // Samples start two bytes apart, high byte first: bytes 0x12, 0x34 load as 0x1234 on a host of
  // either byte order.
  return {internal::Load16(p), internal::Load16(p + 2), internal::Load16(p + 4),
          internal::Load16(p + 6)};
}
template <typename C>
void store16(uint8_t* p, C c) {
  if (p == nullptr) return;
  internal::Store16(p, c.R);
  internal::Store16(p + 2, c.G);
  internal::Store16(p + 4, c.B);
  internal::Store16(p + 6, c.A);
}

}  // namespace

RGBAColor RGBA::RGBAAt(int x, int y) const { return load8<RGBAColor>(PixelAt(x, y)); }
void RGBA::SetRGBA(int x, int y, RGBAColor c) { store8(PixelAt(x, y), c); }
Color64 RGBA::At(int x, int y) const { return RGBAAt(x, y).ToColor64(); }
// The colour is narrowed to 8 bits per component before it is stored, so At after Set may not give
// back exactly c.
void RGBA::Set(int x, int y, Color64 c) { SetRGBA(x, y, RGBAColor::From(c)); }

// Color64 is itself the stored record here, so the 16-bit values pass through unconverted in both
// directions.
Color64 RGBA64::At(int x, int y) const { return load16<Color64>(PixelAt(x, y)); }
void RGBA64::Set(int x, int y, Color64 c) { store16(PixelAt(x, y), c); }

NRGBAColor NRGBA::NRGBAAt(int x, int y) const { return load8<NRGBAColor>(PixelAt(x, y)); }
void NRGBA::SetNRGBA(int x, int y, NRGBAColor c) { store8(PixelAt(x, y), c); }
Color64 NRGBA::At(int x, int y) const { return NRGBAAt(x, y).ToColor64(); }
// From turns the premultiplied colour into the non-premultiplied record this plane holds, and At
// converts back.
void NRGBA::Set(int x, int y, Color64 c) { SetNRGBA(x, y, NRGBAColor::From(c)); }

NRGBA64Color NRGBA64::NRGBA64At(int x, int y) const { return load16<NRGBA64Color>(PixelAt(x, y)); }
void NRGBA64::SetNRGBA64(int x, int y, NRGBA64Color c) { store16(PixelAt(x, y), c); }
Color64 NRGBA64::At(int x, int y) const { return NRGBA64At(x, y).ToColor64(); }
void NRGBA64::Set(int x, int y, Color64 c) { SetNRGBA64(x, y, NRGBA64Color::From(c)); }

// The name is passed on for the panic raised when the size is refused. Rows are packed without
// gaps: a width of 10 gives a stride of 40 here and 80 for the 16-bit kinds.
std::shared_ptr<RGBA> NewRGBA(Rectangle r) { return internal::NewPacked<RGBA>("NewRGBA", r); }
std::shared_ptr<RGBA64> NewRGBA64(Rectangle r) {
  return internal::NewPacked<RGBA64>("NewRGBA64", r);
}
std::shared_ptr<NRGBA> NewNRGBA(Rectangle r) { return internal::NewPacked<NRGBA>("NewNRGBA", r); }
std::shared_ptr<NRGBA64> NewNRGBA64(Rectangle r) {
  return internal::NewPacked<NRGBA64>("NewNRGBA64", r);
}

// The owner is moved along with the span, so the caller must have its own reference if it needs
// pix after a failure.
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
