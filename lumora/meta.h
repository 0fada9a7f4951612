// The current properties of a track: what the next frame or chunk of its broadcaster shows.
#pragma once

#include "lumora/base/error.h"
#include "lumora/pkg/io/audio/broadcast.h"
#include "lumora/pkg/io/video/broadcast.h"
#include "lumora/pkg/prop/media.h"

namespace lumora {

// The properties detected on one item, or an empty `media` and the read's error.
struct DetectedProp {
  prop::Media media;
  Error err;
};

// Waits for the next frame that `b` produces and reports its Width and Height, with FrameRate 0
// (one frame measures no rate); every other field stays empty. Nothing is copied.
[[nodiscard]] DetectedProp detectCurrentVideoProp(video::Broadcaster& b);

// Waits for the next chunk that `b` produces and reports its ChannelCount, SampleRate and, as
// Latency, the duration of that chunk; every other field stays empty.
[[nodiscard]] DetectedProp detectCurrentAudioProp(audio::Broadcaster& b);

}  // namespace lumora
