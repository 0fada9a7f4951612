// Detection of the audio properties that a stream of chunks implies.
//
// `DetectChanges` returns a transform whose readers pass every chunk through unchanged and call
// `onChange`, on the reading thread and before the chunk is returned, whenever the channel count,
// the sampling rate or the latency (Len × 1e9 / SamplingRate nanoseconds, 0 while the rate is 0)
// differs from what was last reported. The properties start all zero, so the first chunk with a
// non-zero channel count always reports; a steady stream reports nothing further. Only
// `Audio.ChannelCount`, `Audio.SampleRate` and `Audio.Latency` are ever set.
//
// `interval` is accepted for symmetry with video detection and has no effect. Each reader keeps
// its own properties and is read by one thread at a time. Source errors are returned unchanged;
// a null chunk without an error is passed on without being looked at.
#pragma once

#include <chrono>
#include <functional>

#include "lumora/pkg/io/audio/audio.h"
#include "lumora/pkg/prop/media.h"

namespace lumora::audio {

[[nodiscard]] TransformFunc DetectChanges(std::chrono::nanoseconds interval,
                                          std::function<void(const prop::Media&)> onChange);

}  // namespace lumora::audio
