/*
 * Stores and looks up pixels that are one-byte indexes into a colour table held by the image.
 * Writing a colour searches the table for the closest entry and stores its position; reading
 * follows the stored byte back to the table. Pixel access goes through PixelAt, so a point outside
 * the image reads as zero and is not written.
 */
#include "lumora/pkg/image/paletted.h"

#include <algorithm>
#include <span>
#include <utility>

#include "lumora/pkg/image/plane.h"

namespace lumora::image {

namespace {

// The factor is widened to 64 bits because a difference of 65535 squares to 4294836225, too big
// for an int.
int NearestIndex(std::span<const Color64> p, Color64 c) {
  int best = -1;
  uint64_t bestDist = UINT64_MAX;
  for (std::size_t i = 0; i < p.size(); ++i) {
    auto sq = [](int a, int b) { return static_cast<uint64_t>(int64_t{a - b} * (a - b)); };
    const uint64_t d = sq(c.R, p[i].R) + sq(c.G, p[i].G) + sq(c.B, p[i].B) + sq(c.A, p[i].A);
    if (d < bestDist) {
      best = static_cast<int>(i);
      bestDist = d;
      if (d == 0) break;
    }
  }
  return best;
}

}  // namespace

// Searches the whole palette, so unlike Set it can return 256 or more.
int PaletteIndex(const Palette& p, Color64 c) { return NearestIndex(p, c); }

uint8_t Paletted::ColorIndexAt(int x, int y) const {
  const uint8_t* p = PixelAt(x, y);
  return p == nullptr ? 0 : p[0];
}
void Paletted::SetColorIndex(int x, int y, uint8_t index) {
  if (uint8_t* p = PixelAt(x, y)) p[0] = index;
}
Color64 Paletted::At(int x, int y) const {
  const uint8_t* p = PixelAt(x, y);
  // The byte may come from a viewed buffer or SetColorIndex, neither of which compares it with the
  // palette size.
  if (p == nullptr || p[0] >= Palette.size()) return {};
  return Palette[p[0]];
}
void Paletted::Set(int x, int y, Color64 c) {
  // An index is one byte: colours past the 256th cannot be stored.
  const std::span<const Color64> usable(Palette.data(), std::min<std::size_t>(Palette.size(), 256));
  // Without the cap, index 256 would wrap to 0 in the cast below.
  const int i = NearestIndex(usable, c);
  if (i >= 0) SetColorIndex(x, y, static_cast<uint8_t>(i));
}

std::shared_ptr<Paletted> NewPaletted(Rectangle r, Palette p) {
  auto img = internal::NewPacked<Paletted>("NewPaletted", r);
  img->Palette = std::move(p);
  return img;
}

Expected<std::shared_ptr<Paletted>> NewPalettedView(std::span<uint8_t> pix, int stride, Rectangle r,
                                                    Palette p, std::shared_ptr<const void> owner) {
  auto img = internal::NewPackedView<Paletted>("Paletted", pix, stride, r, std::move(owner));
  // The palette is attached only once the layout check has passed.
  if (img) (*img)->Palette = std::move(p);
  return img;
}

}  // namespace lumora::image
