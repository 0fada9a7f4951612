// Errors of the audio readers.
#pragma once

#include "lumora/base/error.h"

namespace lumora::audio {

// A chunk of a layout the reader cannot handle.
LUMORA_SENTINEL(errUnsupportedAudioFormat, "unsupported audio format");

}  // namespace lumora::audio
