// Sleeping on a 32-bit atomic word until another thread changes it, with a time limit.
//
// `WaitFor` returns when `word` no longer holds `old` and `WakeAll` was called on it, when the
// timeout passes, or spuriously; callers re-check their condition in a loop. `WakeAll` wakes every
// thread sleeping in `WaitFor` on the word; call it after changing the word. Neither takes a lock:
// on Linux they are one futex call each, elsewhere `WaitFor` sleeps out its timeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace lumora::base {

void WaitFor(const std::atomic<uint32_t>& word, uint32_t old, std::chrono::nanoseconds timeout);
void WakeAll(std::atomic<uint32_t>& word);

// A hint to the CPU that the caller is spinning on a word that another thread holds for a moment
// (x86 `pause`): it saves power and lets a sibling hardware thread run. Nothing elsewhere.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace lumora::base
