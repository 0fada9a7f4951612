/*
 * Draws 32-bit values from a single 64-bit Mersenne Twister that its constructor seeds. The free
 * functions reach it through globalGenerator, and a mutex guards the engine because each draw
 * changes its state.
 */
#include "lumora/rtp/random.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>

#include "lumora/base/panic.h"

#if defined(__linux__)
#include <sys/random.h>
#else
#include <unistd.h>
#endif

namespace lumora::rtp {
namespace {

bool cryptoSeed(uint64_t& seed) {
#if defined(__linux__)
  size_t got = 0;
  auto* out = reinterpret_cast<unsigned char*>(&seed);
  // getrandom may be interrupted by a signal or return fewer bytes than asked for, so the loop
  // goes on until all 8 bytes of the seed are filled.
  while (got < sizeof seed) {
    const ssize_t n = getrandom(out + got, sizeof seed - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
#else
  return getentropy(&seed, sizeof seed) == 0;
#endif
}

class Generator {
 public:
  Generator() {
    uint64_t seed = 0;
    if (!cryptoSeed(seed)) {
      seed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    }
    engine_.seed(seed);
  }

  uint32_t Uint32n(uint32_t n) {
    std::lock_guard lock(mu_);
    // Both bounds are inclusive, hence n - 1; for n = 0 that would wrap to the full 32-bit range,
    // which RandomUint32n rules out beforehand.
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(engine_);
  }
  uint32_t Uint32() {
    std::lock_guard lock(mu_);
    return static_cast<uint32_t>(engine_() >> 32);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

Generator& globalGenerator() {
  static Generator g;
  return g;
}

}  // namespace

uint32_t RandomUint32() { return globalGenerator().Uint32(); }

uint32_t RandomUint32n(uint32_t n) {
  if (n == 0) Panic("rtp: RandomUint32n with n == 0");
  return globalGenerator().Uint32n(n);
}

}  // namespace lumora::rtp
