// The broadcaster: one source read by any number of readers, each at its own pace.
//
// A `Broadcaster` keeps the last `BufferSize` items of its source in a ring coordinated by one
// atomic state word, without mutex or condition variable (each slot has a one-byte spin lock
// held for a reference-count change). The source is read on demand, once per item, by whichever
// reader first asks for an item that does not exist yet; there is no thread of the broadcaster's
// own and nothing is read ahead. A reader that stays within `BufferSize` items of the newest one
// gets every item in order; one that falls further behind resumes at the oldest item still held. No
// reader gets an item twice.
//
// Threads: any number of readers may run on different threads at once, but one reader object
// belongs to one thread at a time. The source's `Read` is only ever called by the one reader
// that is producing, so sources need not be safe for concurrent reading. Readers that want the
// item being produced sleep until it is published, woken by the producer, and look again after
// `PollDuration` at the latest; a source `Read` that never returns keeps them waiting.
//
// Errors: a source error is stored with its item and reaches every reader that gets to that item,
// once. A source that throws is turned into such an error item (the exception does not pass
// through the broadcaster). Reading with no source set returns `errNoSource` and consumes
// nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "lumora/base/error.h"
#include "lumora/base/wake.h"
#include "lumora/pkg/io/reader.h"

namespace lumora::io {

LUMORA_SENTINEL(errEmptySource, "Source can't be nil");
LUMORA_SENTINEL(errNoSource, "broadcaster has no source");

inline constexpr uint32_t defaultBroadcasterRingSize = 32;
inline constexpr std::chrono::nanoseconds defaultBroadcasterRingPollDuration =
    std::chrono::milliseconds(33);

// Each zero field falls back to its default on its own. With a BufferSize that is not a power of
// two, slot positions jump where the item counter wraps at 2^32, so once in 2^32 items a reader
// that lags by fewer than BufferSize items may skip up to 2^32 mod BufferSize of them.
struct BroadcasterConfig {
  uint32_t BufferSize = 0;
  std::chrono::nanoseconds PollDuration{0};
};

// A shared reference that threads load and replace atomically, guarded by a one-byte spin lock
// held only for a reference-count change. (libstdc++ 12's std::atomic<std::shared_ptr> unlocks a
// load with relaxed ordering, which ThreadSanitizer rightly reports against a following store.)
template <typename T>
class sharedSlot {
 public:
  sharedSlot() = default;
  sharedSlot(const sharedSlot&) = delete;
  sharedSlot& operator=(const sharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    lock();
    std::shared_ptr<T> copy = value_;
    unlock();
    return copy;
  }
  void store(std::shared_ptr<T> value) {
    lock();
    value_.swap(value);
    unlock();
    // The old value is released here, outside the lock.
  }

 private:
  // The holder keeps the lock for a reference-count change, so a waiter spins a little before
  // it gives up its CPU (which, on a busy machine, can cost it a whole time slice).
  void lock() const {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64) {
          base::CpuRelax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() const { locked_.store(false, std::memory_order_release); }

  mutable std::atomic<bool> locked_{false};
  std::shared_ptr<T> value_;
};

// One item, immutable once published and shared by every reader and slot that reaches it.
struct broadcasterData {
  Value data;
  uint32_t count = 0;
  Error err;
};
using broadcasterDataPtr = std::shared_ptr<const broadcasterData>;

// The ring under a broadcaster. `state` packs the producing flag (bit 63) and the number of the
// next item to produce (bits 0-31, wrapping at 2^32); item n lives in slot n mod BufferSize.
class broadcasterRing {
 public:
  static constexpr uint64_t producingFlag = uint64_t{1} << 63;

  // Publishes the item that the `acquire` call returned it for; call it once. Empty (false) when
  // `acquire` did not make the caller the producer.
  class pushFunc {
   public:
    pushFunc() = default;
    explicit operator bool() const { return ring_ != nullptr; }
    void operator()(broadcasterDataPtr data) const;

   private:
    friend class broadcasterRing;
    pushFunc(broadcasterRing* ring, uint32_t count) : ring_(ring), count_(count) {}
    broadcasterRing* ring_ = nullptr;
    uint32_t count_ = 0;
  };

  // `firstCount` is the number of the first item to produce; anything but 0 is for tests.
  broadcasterRing(uint32_t size, std::chrono::nanoseconds pollDuration, uint32_t firstCount = 0);
  broadcasterRing(const broadcasterRing&) = delete;
  broadcasterRing& operator=(const broadcasterRing&) = delete;

  // Makes the caller the producer of item `count` if that is the next item and nobody is
  // producing it; otherwise returns an empty pushFunc.
  [[nodiscard]] pushFunc acquire(uint32_t count);
  // The item `count` or, if that was overwritten, the oldest newer item still held. Waits while
  // the item is being produced: woken when it is published, looking again every pollDuration
  // without news. Only for items that are published or being produced.
  [[nodiscard]] broadcasterDataPtr get(uint32_t count) const;
  // The number of the newest item produced (one less than the next, modulo 2^32).
  [[nodiscard]] uint32_t lastCount() const;
  [[nodiscard]] uint32_t index(uint32_t count) const { return count % size_; }

  uint32_t size() const { return size_; }
  std::chrono::nanoseconds pollDuration() const { return pollDuration_; }

 private:
  std::atomic<uint64_t> state_;
  // Advanced after every publish; readers waiting for an item sleep on it. `waiters_` counts
  // them, so that publishing while nobody waits costs no system call.
  std::atomic<uint32_t> published_{0};
  mutable std::atomic<uint32_t> waiters_{0};
  const uint32_t size_;
  const std::chrono::nanoseconds pollDuration_;
  std::unique_ptr<sharedSlot<const broadcasterData>[]> buffer_;
};

class Broadcaster;
using BroadcasterPtr = std::shared_ptr<Broadcaster>;

// Turns the value of an item into what one reader hands out (identity, or a private copy).
using CopyFunc = std::function<Value(const Value&)>;

class Broadcaster : public std::enable_shared_from_this<Broadcaster> {
 public:
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // A new reader whose first item is the next one to be produced; items produced before it was
  // made are never handed to it. An empty `copyFn` is the identity. The reader keeps the
  // broadcaster alive.
  [[nodiscard]] ReaderPtr NewReader(CopyFunc copyFn);

  // Replaces the source for the next item that any reader produces; items already in the ring
  // stay. A null source is refused with errEmptySource and the current source stays.
  [[nodiscard]] Error ReplaceSource(ReaderPtr source);

  // The current source, null while none was set.
  [[nodiscard]] ReaderPtr Source() const;

  const broadcasterRing& ring() const { return buffer_; }

 private:
  class reader;
  friend BroadcasterPtr newBroadcasterStartingAt(ReaderPtr, std::optional<BroadcasterConfig>,
                                                 uint32_t);
  Broadcaster(ReaderPtr source, const std::optional<BroadcasterConfig>& config,
              uint32_t firstCount);

  sharedSlot<Reader> source_;
  // Set once a source was ever set (sources are never unset): spares readers a load of source_.
  std::atomic<bool> hasSource_{false};
  broadcasterRing buffer_;
};

// A broadcaster over `source` (which may be null: set one with ReplaceSource before reading).
[[nodiscard]] BroadcasterPtr NewBroadcaster(ReaderPtr source,
                                            std::optional<BroadcasterConfig> config = {});

// As NewBroadcaster, with the item counter starting at `firstCount`; for tests of the wrap at
// 2^32.
[[nodiscard]] BroadcasterPtr newBroadcasterStartingAt(ReaderPtr source,
                                                      std::optional<BroadcasterConfig> config,
                                                      uint32_t firstCount);

}  // namespace lumora::io
