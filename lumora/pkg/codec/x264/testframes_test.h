// Frames, scripted sources and stream inspection shared by the encoder's tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "lumora/base/clock.h"
#include "lumora/base/error.h"
#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/reader.h"
#include "lumora/pkg/io/video/video.h"

namespace lumora::x264::testing {

// A moving picture: diagonal luma bands and chroma ramps that shift with the frame number n.
inline std::shared_ptr<image::YCbCr> Pattern(
    int w, int h, int n, image::YCbCrSubsampleRatio ratio = image::YCbCrSubsampleRatio::k420) {
  auto img = image::NewYCbCr(image::Rect(0, 0, w, h), ratio);
  image::Rectangle c = image::ChromaRect(img->Rect, ratio);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img->Y[y * img->YStride + x] = static_cast<uint8_t>(((x + y + 4 * n) / 8 % 2) * 160 + 40);
  for (int y = 0; y < c.Dy(); ++y)
    for (int x = 0; x < c.Dx(); ++x) {
      img->Cb[y * img->CStride + x] = static_cast<uint8_t>(64 + (x + 2 * n) % 128);
      img->Cr[y * img->CStride + x] = static_cast<uint8_t>(64 + (y + n) % 128);
    }
  return img;
}

// Pseudo-random pixels: a picture that no bit rate of a test is enough for.
inline std::shared_ptr<image::YCbCr> Noise(int w, int h, uint32_t seed) {
  auto img = image::NewYCbCr(image::Rect(0, 0, w, h), image::YCbCrSubsampleRatio::k420);
  uint32_t s = seed * 2654435761u + 1;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return static_cast<uint8_t>(s);
  };
  for (auto& b : img->Y) b = next();
  for (auto& b : img->Cb) b = next();
  for (auto& b : img->Cr) b = next();
  return img;
}

// A clock that the script moves.
struct FakeClock {
  base::MonoTime t{};
  base::MonoClock Clock() {
    return [this] { return t; };
  }
};

// One step of a scripted source: a frame that arrives `gap` after the previous one, or an error.
struct Step {
  Step(video::ImagePtr f, base::Duration g = {}) : frame(std::move(f)), gap(g) {}
  Step(Error e, base::Duration g = {}) : err(std::move(e)), gap(g) {}

  video::ImagePtr frame;
  Error err;
  base::Duration gap{};
};

// A reader that plays the steps in order, moving the clock by each step's gap, then reports
// end of stream.
inline video::ReaderPtr Script(std::deque<Step> steps, FakeClock* clock) {
  auto state = std::make_shared<std::deque<Step>>(std::move(steps));
  return video::NewReaderFunc([state, clock]() -> video::ReadResult {
    if (state->empty()) return {nullptr, NoRelease, io::ErrEOF};
    Step s = std::move(state->front());
    state->pop_front();
    if (clock != nullptr) clock->t += s.gap;
    if (s.err) return {nullptr, NoRelease, s.err};
    return {s.frame, NoRelease, {}};
  });
}

// NAL unit types of an Annex B byte sequence, in order.
inline std::vector<int> NalTypes(const std::vector<uint8_t>& b) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      types.push_back(b[i + 3] & 0x1f);
      i += 2;
    }
  }
  return types;
}

inline bool StartsWithStartCode(const std::vector<uint8_t>& b) {
  return b.size() >= 4 && b[0] == 0 && b[1] == 0 && ((b[2] == 0 && b[3] == 1) || b[2] == 1);
}

inline bool IsKeyFrame(const std::vector<uint8_t>& b) {
  std::vector<int> t = NalTypes(b);
  return std::find(t.begin(), t.end(), 5) != t.end();
}

}  // namespace lumora::x264::testing
