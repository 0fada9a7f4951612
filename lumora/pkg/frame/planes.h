// Plane storage for decoded frames, recycled from frame to frame.
//
// A camera delivers frames of one size, and a fresh multi-megabyte allocation per frame costs
// page faults on every frame (the allocator hands large blocks back to the system when they are
// freed). Storage whose last image is gone goes back to a small process-wide pool and serves the
// next frame of the same size. What `AllocatePlanes` returns is never shared with a live image:
// storage is only reused once every owner of it has let it go. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumora::frame {

// n bytes, not zero-filled: the caller writes all of them.
[[nodiscard]] std::shared_ptr<uint8_t[]> AllocatePlanes(size_t n);

}  // namespace lumora::frame
