#include "lumora/base/wake.h"

#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace lumora::base {

#if defined(__linux__)

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// The kernel compares and wakes on the word's address; a lock-free atomic of 32 bits is the word.
uint32_t* address(const std::atomic<uint32_t>& word) {
  return const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(&word));
}

}  // namespace

void WaitFor(const std::atomic<uint32_t>& word, uint32_t old, std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
  // EAGAIN (the word changed already), EINTR and ETIMEDOUT all mean: look again.
  syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, old, &ts, nullptr, 0);
}

void WakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

#else

void WaitFor(const std::atomic<uint32_t>& word, uint32_t old, std::chrono::nanoseconds timeout) {
  if (word.load(std::memory_order_acquire) == old) std::this_thread::sleep_for(timeout);
}

void WakeAll(std::atomic<uint32_t>&) {}

#endif

}  // namespace lumora::base
