// How many more file descriptors and threads the process may take before the kernel refuses it
// one, from its limits as Linux applies them:
// - descriptors: RLIMIT_NOFILE, less the descriptors open now (/proc/self/fd);
// - threads: RLIMIT_NPROC, less every thread whose real user is ours (the kernel counts them all,
//   in every process of the user), unless the limit does not apply (the real user is root, or the
//   process has CAP_SYS_RESOURCE or CAP_SYS_ADMIN); and the pids.max of the process's cgroup and
//   of each cgroup above it, less its pids.current (the unified hierarchy, or the pids hierarchy
//   of cgroup version 1).
// A figure that cannot be read (no /proc, no pids controller) is no limit.
//
// GLib aborts the process when it cannot make a pipe or start a thread, so a connection is
// refused while there is still room (`PeerConnection::NewAnswerer`, `NewOfferer`).
#pragma once

#include <cstdint>

namespace lumora::gst::internal {

inline constexpr int64_t kUnlimited = INT64_MAX;

struct Headroom {
  int64_t fds = kUnlimited;
  int64_t threads = kUnlimited;
};

// Reads the figures now. Costs a walk over /proc when RLIMIT_NPROC applies (a few milliseconds
// with hundreds of processes).
[[nodiscard]] Headroom MeasureHeadroom();

}  // namespace lumora::gst::internal
