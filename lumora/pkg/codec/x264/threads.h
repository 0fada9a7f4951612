// How many threads x264 gets for one encoder.
#pragma once

namespace lumora::x264 {

// Pixels of a frame that one x264 thread takes on (two 640x480 frames): below it, the frame is
// encoded as one slice on the caller's thread.
inline constexpr long kPixelsPerThread = 640L * 480 * 2;

// The x264 thread count for frames of `width` x `height` on a machine with `cores` hardware
// threads (0: unknown). With the "zerolatency" tune x264 threads by slices, so every thread
// count keeps one frame in, one picture out; but each thread costs a slice (bits and quality)
// and a wake-up per frame (system time), which x264's automatic choice (1.5 threads per core)
// pays at every size. One thread per kPixelsPerThread pixels started, at most half the cores
// (the rest stay with the capture and whatever else the machine runs), at least one.
[[nodiscard]] int threadsFor(int width, int height, unsigned cores);

}  // namespace lumora::x264
