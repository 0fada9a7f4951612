// The byte loop that splits the interleaved chroma plane of NV21 frames (as this system names
// it: Cb first) into Cb and Cr: `pairs` two-byte pairs into cb and cr. The caller guarantees that
// `source` holds 2*pairs bytes and cb and cr `pairs` each, and that no destination overlaps
// another or the source.
//
// The loop has several builds for different vector units; the best one the CPU supports is
// chosen once, at first use. Every build gives the same bytes as the plain loop. (YUY2 and UYVY
// frames are not split here: they decode to interleaved images, see video/kernels.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumora::frame {

void splitChromaPairs(uint8_t* cb, uint8_t* cr, const uint8_t* source, size_t pairs);

// One build of the split loop, for tests and benchmarks that compare the builds.
struct PackedSplitter {
  const char* name;
  bool supported;  // the running CPU can execute it
  void (*pairs)(uint8_t*, uint8_t*, const uint8_t*, size_t);
};

// Every build, the plain one first.
std::span<const PackedSplitter> packedSplitters();

}  // namespace lumora::frame
