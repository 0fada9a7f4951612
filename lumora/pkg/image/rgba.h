// The RGB kinds: 8-bit premultiplied RGBA, 16-bit premultiplied RGBA64, and their
// non-premultiplied counterparts NRGBA and NRGBA64. See core.h for what every image promises.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lumora/base/expected.h"
#include "lumora/pkg/image/packed.h"

namespace lumora::image {

// Four bytes per pixel: R, G, B, A, premultiplied.
class RGBA final : public PackedImage<RGBA, 4, Kind::RGBA> {
 public:
  Color64 At(int x, int y) const override;
  void Set(int x, int y, Color64 c) override;
  RGBAColor RGBAAt(int x, int y) const;
  void SetRGBA(int x, int y, RGBAColor c);
};

// Eight bytes per pixel: R, G, B, A as big-endian 16-bit values, premultiplied.
class RGBA64 final : public PackedImage<RGBA64, 8, Kind::RGBA64> {
 public:
  Color64 At(int x, int y) const override;
  void Set(int x, int y, Color64 c) override;
  Color64 RGBA64At(int x, int y) const { return At(x, y); }
  void SetRGBA64(int x, int y, Color64 c) { Set(x, y, c); }
};

// Four bytes per pixel: R, G, B, A, not premultiplied.
class NRGBA final : public PackedImage<NRGBA, 4, Kind::NRGBA> {
 public:
  Color64 At(int x, int y) const override;
  void Set(int x, int y, Color64 c) override;
  NRGBAColor NRGBAAt(int x, int y) const;
  void SetNRGBA(int x, int y, NRGBAColor c);
};

// Eight bytes per pixel: R, G, B, A as big-endian 16-bit values, not premultiplied.
class NRGBA64 final : public PackedImage<NRGBA64, 8, Kind::NRGBA64> {
 public:
  Color64 At(int x, int y) const override;
  void Set(int x, int y, Color64 c) override;
  NRGBA64Color NRGBA64At(int x, int y) const;
  void SetNRGBA64(int x, int y, NRGBA64Color c);
};

// New images over fresh zero-filled planes for r (stride = width × pixel size). A rectangle with
// negative or huge dimensions (more than INT_MAX bytes) is a programming error and stops the
// process; check dimensions that come from outside data first.
[[nodiscard]] std::shared_ptr<RGBA> NewRGBA(Rectangle r);
[[nodiscard]] std::shared_ptr<RGBA64> NewRGBA64(Rectangle r);
[[nodiscard]] std::shared_ptr<NRGBA> NewNRGBA(Rectangle r);
[[nodiscard]] std::shared_ptr<NRGBA64> NewNRGBA64(Rectangle r);

// Images that view existing bytes: pix must hold every pixel of r with rows stride bytes apart,
// and owner keeps pix alive. Fails, keeping nothing, when the stride is shorter than a row or pix
// is too short.
[[nodiscard]] Expected<std::shared_ptr<RGBA>> NewRGBAView(std::span<uint8_t> pix, int stride,
                                                          Rectangle r,
                                                          std::shared_ptr<const void> owner);
[[nodiscard]] Expected<std::shared_ptr<RGBA64>> NewRGBA64View(std::span<uint8_t> pix, int stride,
                                                              Rectangle r,
                                                              std::shared_ptr<const void> owner);
[[nodiscard]] Expected<std::shared_ptr<NRGBA>> NewNRGBAView(std::span<uint8_t> pix, int stride,
                                                            Rectangle r,
                                                            std::shared_ptr<const void> owner);
[[nodiscard]] Expected<std::shared_ptr<NRGBA64>> NewNRGBA64View(std::span<uint8_t> pix, int stride,
                                                                Rectangle r,
                                                                std::shared_ptr<const void> owner);

}  // namespace lumora::image
