// Watching the frames that pass through a video reader: their size and frame rate.
#pragma once

#include <functional>

#include "lumora/base/clock.h"
#include "lumora/pkg/io/video/video.h"
#include "lumora/pkg/prop/media.h"

namespace lumora::video {

// A transform whose reader reports the Width, Height and FrameRate of the frames read through it
// (every other field of the Media stays zero). `onChange` runs on the reading thread, before the
// frame is returned: at once when the size changes, and whenever `interval` has passed since the
// last frame-rate measurement, with FrameRate = frames since then / seconds since then. The first
// frame always closes an interval and reports FrameRate 0; an interval of 0 reports every frame.
//
// Errors of the wrapped reader pass through with a null image and change nothing; so does a null
// image. Each application of the transform starts from zero. `clock` is for tests.
[[nodiscard]] TransformFunc DetectChanges(base::Duration interval,
                                          std::function<void(prop::Media)> onChange,
                                          base::MonoClock clock = base::SteadyNow);

}  // namespace lumora::video
