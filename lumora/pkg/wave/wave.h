// The audio data model: samples, chunks, raw-audio decoders and chunk copies.
#pragma once

#include "lumora/pkg/wave/audio.h"    // IWYU pragma: export
#include "lumora/pkg/wave/buffer.h"   // IWYU pragma: export
#include "lumora/pkg/wave/decoder.h"  // IWYU pragma: export
#include "lumora/pkg/wave/sample.h"   // IWYU pragma: export
