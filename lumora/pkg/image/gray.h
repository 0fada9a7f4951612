// The single-channel kinds: Gray and Gray16 (opaque luma), Alpha and Alpha16 (coverage only).
// See core.h for what every image promises.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lumora/base/expected.h"
#include "lumora/pkg/image/packed.h"

namespace lumora::image {

// One byte per pixel: luma. `Set` stores the luma of the colour (alpha is ignored).
class Gray final : public PackedImage<Gray, 1, Kind::Gray> {
 public:
  Color64 At(int x, int y) const override;
  void Set(int x, int y, Color64 c) override;
  GrayColor GrayAt(int x, int y) const;
  void SetGray(int x, int y, GrayColor c);
};

// Two bytes per pixel: big-endian 16-bit luma.
class Gray16 final : public PackedImage<Gray16, 2, Kind::Gray16> {
 public:
  Color64 At(int x, int y) const override;
  void Set(int x, int y, Color64 c) override;
  Gray16Color Gray16At(int x, int y) const;
  void SetGray16(int x, int y, Gray16Color c);
};

// One byte per pixel: alpha. `At` gives (a, a, a, a) widened to 16 bits.
class Alpha final : public PackedImage<Alpha, 1, Kind::Alpha> {
 public:
  Color64 At(int x, int y) const override;
  void Set(int x, int y, Color64 c) override;
  AlphaColor AlphaAt(int x, int y) const;
  void SetAlpha(int x, int y, AlphaColor c);
};

// Two bytes per pixel: big-endian 16-bit alpha.
class Alpha16 final : public PackedImage<Alpha16, 2, Kind::Alpha16> {
 public:
  Color64 At(int x, int y) const override;
  void Set(int x, int y, Color64 c) override;
  Alpha16Color Alpha16At(int x, int y) const;
  void SetAlpha16(int x, int y, Alpha16Color c);
};

// Fresh zero-filled images and views of existing bytes, as for NewRGBA and NewRGBAView.
[[nodiscard]] std::shared_ptr<Gray> NewGray(Rectangle r);
[[nodiscard]] std::shared_ptr<Gray16> NewGray16(Rectangle r);
[[nodiscard]] std::shared_ptr<Alpha> NewAlpha(Rectangle r);
[[nodiscard]] std::shared_ptr<Alpha16> NewAlpha16(Rectangle r);

[[nodiscard]] Expected<std::shared_ptr<Gray>> NewGrayView(std::span<uint8_t> pix, int stride,
                                                          Rectangle r,
                                                          std::shared_ptr<const void> owner);
[[nodiscard]] Expected<std::shared_ptr<Gray16>> NewGray16View(std::span<uint8_t> pix, int stride,
                                                              Rectangle r,
                                                              std::shared_ptr<const void> owner);
[[nodiscard]] Expected<std::shared_ptr<Alpha>> NewAlphaView(std::span<uint8_t> pix, int stride,
                                                            Rectangle r,
                                                            std::shared_ptr<const void> owner);
[[nodiscard]] Expected<std::shared_ptr<Alpha16>> NewAlpha16View(std::span<uint8_t> pix, int stride,
                                                                Rectangle r,
                                                                std::shared_ptr<const void> owner);

}  // namespace lumora::image
