// A stop request that a capture thread can wait on together with a device descriptor.
//
// `fd()` becomes readable once `Stop` has been called and stays so. `WaitFor` sleeps until the
// timeout or the stop, whichever comes first; `stopped` only looks, without a system call, so a
// capture loop may ask once per frame. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace lumora::avfoundation::internal {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Stop();
  [[nodiscard]] bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

  // Returns true when stopped (at once or during the wait), false when the time ran out.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  int fd_;
  std::atomic<bool> stopped_{false};
};

// Stops `thread` through `stop` and waits for it. Stopping a capture from inside its own callback
// is a programming error that would wait forever; it stops the process with a message instead.
void StopAndJoin(StopSignal& stop, std::thread& thread);

}  // namespace lumora::avfoundation::internal
