// Paletted images: one byte per pixel, an index into the image's palette. See core.h for what
// every image promises.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lumora/base/expected.h"
#include "lumora/pkg/image/packed.h"

namespace lumora::image {

// Premultiplied colours; an index is one byte, so only the first 256 can be stored.
using Palette = std::vector<Color64>;

// The index of the palette colour nearest to c (least sum of squared component differences,
// the first such on ties); -1 for an empty palette.
[[nodiscard]] int PaletteIndex(const Palette& p, Color64 c);

// `At` of an index beyond the palette gives transparent black. `Set` stores the index of the
// nearest of the first 256 palette colours and does nothing with an empty palette.
class Paletted final : public PackedImage<Paletted, 1, Kind::Paletted> {
 public:
  image::Palette Palette;

  Color64 At(int x, int y) const override;
  void Set(int x, int y, Color64 c) override;
  // The stored index; 0 outside the bounds.
  uint8_t ColorIndexAt(int x, int y) const;
  void SetColorIndex(int x, int y, uint8_t index);
};

// A fresh image of index 0 everywhere and a view of existing bytes, as for NewRGBA and
// NewRGBAView.
[[nodiscard]] std::shared_ptr<Paletted> NewPaletted(Rectangle r, Palette p);
[[nodiscard]] Expected<std::shared_ptr<Paletted>> NewPalettedView(
    std::span<uint8_t> pix, int stride, Rectangle r, Palette p, std::shared_ptr<const void> owner);

}  // namespace lumora::image
