// The parts of the H.264 encoder that the package's tests reach; callers use x264.h.
#pragma once

#include <stdint.h>
#include <x264.h>

#include "lumora/base/clock.h"
#include "lumora/base/expected.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/pkg/codec/x264/framerate.h"
#include "lumora/pkg/codec/x264/x264.h"
#include "lumora/pkg/io/video/video.h"
#include "lumora/pkg/prop/media.h"

namespace lumora::x264 {

// The x264 parameter record that the shim takes for `p` and `media`: I420 at the media's size,
// the key-frame interval (0 stands for 60), the bit rate in kbit/s (truncated toward zero) as the
// target and the VBV maximum, twice that as the VBV buffer, `rate` as the frame rate, and the
// thread count of `p.Threads` (0: threadsFor for the size and this machine; outside 0 to
// kMaxThreads, 1). Every other field is zero.
[[nodiscard]] x264_param_t newParam(const Params& p, const prop::Media& media, FrameRate rate);

// Builds an encoder over `r` (wrapped in the I420 converter here). `now` stamps the frames whose
// intervals give the frame rate when `media` states none.
[[nodiscard]] Expected<codec::ReadCloserPtr> newEncoder(video::ReaderPtr r,
                                                        const prop::Media& media, Params p,
                                                        base::MonoClock now = base::SteadyNow);

}  // namespace lumora::x264
