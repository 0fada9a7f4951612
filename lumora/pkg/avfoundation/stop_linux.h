// A stop request that a capture thread can wait on together with a device descriptor.
//
// `fd()` becomes readable once `Stop` has been called and stays so. `WaitFor` sleeps until the
// timeout or the stop, whichever comes first. Safe from any thread.
#pragma once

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
  [[nodiscard]] bool stopped() const;
  int fd() const { return fd_; }

  // Returns true when stopped (at once or during the wait), false when the time ran out.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  int fd_;
};

// Stops `thread` through `stop` and waits for it. Stopping a capture from inside its own callback
// is a programming error that would wait forever; it stops the process with a message instead.
void StopAndJoin(StopSignal& stop, std::thread& thread);

}  // namespace lumora::avfoundation::internal
