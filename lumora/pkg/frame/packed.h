// The byte loops that split interleaved frames into planes.
//
// `splitYUY2` and `splitUYVY` walk the w*h/2 four-byte groups of a packed frame one after the
// other, with no regard to rows: group g fills y[2g], y[2g+1], cb[g] and cr[g]. The caller
// guarantees that `source` holds 2*w*h bytes, `y` w*h and `cb`, `cr` w*h/2 each, that w*h is
// even and not negative, and that no destination overlaps another or the source.
//
// `splitChromaPairs` splits `pairs` two-byte pairs of an interleaved chroma plane (NV21 as
// this system names it: Cb first) into cb and cr, under the same rules.
//
// Each loop has several builds for different vector units; the best one the CPU supports is
// chosen once, at first use. Every build gives the same bytes as the plain loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumora::frame {

void splitYUY2(uint8_t* y, uint8_t* cb, uint8_t* cr, const uint8_t* source, int32_t width,
               int32_t height);
void splitUYVY(uint8_t* y, uint8_t* cb, uint8_t* cr, const uint8_t* source, int32_t width,
               int32_t height);
void splitChromaPairs(uint8_t* cb, uint8_t* cr, const uint8_t* source, size_t pairs);

// One build of the split loops, for tests and benchmarks that compare the builds.
struct PackedSplitter {
  const char* name;
  bool supported;  // the running CPU can execute it
  void (*yuy2)(uint8_t*, uint8_t*, uint8_t*, const uint8_t*, int32_t, int32_t);
  void (*uyvy)(uint8_t*, uint8_t*, uint8_t*, const uint8_t*, int32_t, int32_t);
  void (*pairs)(uint8_t*, uint8_t*, const uint8_t*, size_t);
};

// Every build, the plain one first.
std::span<const PackedSplitter> packedSplitters();

}  // namespace lumora::frame
