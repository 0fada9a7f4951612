// Re-chunking: a stream of audio chunks of any length cut into chunks of one fixed length.
//
// `NewBuffer(nSamples)` returns a transform whose readers hand out chunks of exactly `nSamples`
// samples per channel (nSamples 0 gives empty chunks). One `Read` may consume several short
// source chunks, or none while enough samples are buffered. Only the interleaved layouts are
// re-chunked (wave::Int16Interleaved, wave::Float32Interleaved); each result is a new chunk of the
// source's layout, owned by the caller.
//
// The buffered samples belong to the transform, not to each reader it makes: apply it to one
// reader, read by one thread at a time. When the layout or the channel count of the incoming
// chunks changes, the samples still buffered are dropped and buffering starts again from the
// new chunk; the buffer's sampling rate is the one of the chunk that started it.
//
// Errors: source errors are returned unchanged and the buffered samples stay. A chunk of another
// layout (or none) gives errUnsupportedAudioFormat, a chunk with fewer than one channel
// "channels has to be greater than 0", one whose `Data` holds fewer values than its `Size`
// claims an error saying so; such chunks leave the buffer as it was. A negative `nSamples`
// makes every read fail.
#pragma once

#include <cstdint>

#include "lumora/pkg/io/audio/audio.h"
#include "lumora/pkg/io/audio/errors.h"

namespace lumora::audio {

[[nodiscard]] TransformFunc NewBuffer(int64_t nSamples);

}  // namespace lumora::audio
