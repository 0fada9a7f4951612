// A stop request that a capture thread can wait on together with a device descriptor.
//
// `fd()` becomes readable once `Stop` has been called and stays so. `WaitFor` sleeps until the
// timeout or the stop, whichever comes first. Safe from any thread.
#pragma once

#include <chrono>

namespace lumora::avfoundation::internal {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Stop();
  [[nodiscard]] bool stopped() const;
  int fd() const { return fd_; }

  // Returns true when stopped (at once or during the wait), false when the time ran out.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  int fd_;
};

}  // namespace lumora::avfoundation::internal
