/*
 * Keeps a stop request both as an atomic flag and as an eventfd counter that no code here reads
 * back, so the descriptor stays readable. WaitFor checks the flag, then polls the descriptor
 * against a steady deadline. StopAndJoin raises the request before joining.
 */
#if defined(__linux__)
#include "lumora/pkg/avfoundation/stop_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "lumora/base/panic.h"

namespace lumora::avfoundation::internal {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) Panic("capture: cannot create an eventfd for the stop signal");
}

StopSignal::~StopSignal() { close(fd_); }

void StopSignal::Stop() {
  // Set before the write, so that a thread woken by the descriptor also finds stopped() true.
  stopped_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // The counter only grows; a full counter (EAGAIN) is readable all the same.
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool StopSignal::WaitFor(std::chrono::nanoseconds timeout) const {
  if (stopped()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up: with 0.4 ms left, poll waits 1 ms instead of spinning on a zero timeout.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    const int n = poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) Panic("capture: poll on the stop signal failed");
  }
}

void StopAndJoin(StopSignal& stop, std::thread& thread) {
  if (std::this_thread::get_id() == thread.get_id()) {
    Panic("capture: a session was stopped from inside its own data callback");
  }
  stop.Stop();
  thread.join();
}

}  // namespace lumora::avfoundation::internal
#endif
