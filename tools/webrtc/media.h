// What lumora-whep and lumora-whip send: the best-fitting camera at 640x480 as H.264 (x264,
// Constrained Baseline, which every WebRTC peer decodes, 1 Mbit/s, a key frame at least every 60
// frames) and, beside it, the best-fitting microphone at 48 kHz stereo as Opus (64 kbit/s, 20 ms
// packets, in-band forward error correction).
#pragma once

#include <memory>
#include <string>

#include "lumora/base/expected.h"
#include "lumora/mediastream.h"
#include "lumora/pkg/codec/opus/opus.h"
#include "lumora/pkg/codec/x264/x264.h"
#include "lumora/track.h"

namespace lumora::webrtctool {

struct Media {
  MediaStreamPtr stream;
  TrackPtr camera;
  TrackPtr microphone;  // null: video only
  std::shared_ptr<x264::Params> x264;
  std::shared_ptr<opus::Params> opus;
  // Why a microphone that is there sends nothing (it cannot be opened); empty otherwise.
  std::string withoutAudio;

  // Closes the tracks.
  void Close();
};

// A track of `camera`'s frames at half their width and height (box-sampled by the library's
// scaler), encoded with `params`: the picture for an encoding whose bit rate is too low for the
// full size. `camera` must be a video track; the new track reads it only while it is bound, and
// its `Close` leaves the camera open. Fails when the camera's next frame cannot be read.
[[nodiscard]] Expected<TrackPtr> HalfSizeTrack(const TrackPtr& camera,
                                               std::shared_ptr<x264::Params> params);

// Opens the camera and, with `audio`, the microphone. No microphone (none registered) means
// video only, and so does one that cannot be opened, which `withoutAudio` then explains; a camera
// that cannot be opened is an error.
[[nodiscard]] Expected<Media> OpenMedia(bool audio);

}  // namespace lumora::webrtctool
