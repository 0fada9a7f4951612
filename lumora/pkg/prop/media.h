// Property records: one concrete setting of a device.
//
// Plain values, copied freely. The constraint side (`MediaConstraints`) and the operations over
// both records live in prop.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lumora/pkg/frame/format.h"

namespace lumora::prop {

struct Video {
  int64_t Width = 0;
  int64_t Height = 0;
  float FrameRate = 0;
  frame::Format FrameFormat;

  friend bool operator==(const Video&, const Video&) = default;
};

struct Audio {
  int64_t ChannelCount = 0;
  std::chrono::nanoseconds Latency{0};
  int64_t SampleRate = 0;
  int64_t SampleSize = 0;
  bool IsBigEndian = false;
  bool IsFloat = false;
  bool IsInterleaved = false;

  friend bool operator==(const Audio&, const Audio&) = default;
};

struct Media {
  std::string DeviceID;
  prop::Video Video;
  prop::Audio Audio;

  friend bool operator==(const Media&, const Media&) = default;
};

}  // namespace lumora::prop
