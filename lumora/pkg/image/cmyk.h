// CMYK images: four bytes per pixel, C, M, Y, K, always opaque. See core.h for what every image
// promises.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lumora/base/expected.h"
#include "lumora/pkg/image/packed.h"

namespace lumora::image {

// `At` converts with `CMYKToRGB`; `Set` stores `RGBToCMYK` of the colour's top bytes.
class CMYK final : public PackedImage<CMYK, 4, Kind::CMYK> {
 public:
  Color64 At(int x, int y) const override;
  void Set(int x, int y, Color64 c) override;
  CMYKColor CMYKAt(int x, int y) const;
  void SetCMYK(int x, int y, CMYKColor c);
};

// A fresh zero-filled image and a view of existing bytes, as for NewRGBA and NewRGBAView.
[[nodiscard]] std::shared_ptr<CMYK> NewCMYK(Rectangle r);
[[nodiscard]] Expected<std::shared_ptr<CMYK>> NewCMYKView(std::span<uint8_t> pix, int stride,
                                                          Rectangle r,
                                                          std::shared_ptr<const void> owner);

}  // namespace lumora::image
