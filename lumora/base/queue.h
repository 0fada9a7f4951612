// A bounded queue between threads, with close: the library's one channel type.
//
// `Queue<T>(capacity)` holds at most `capacity` waiting items. With capacity 0 it is a
// rendezvous: `Send` returns only once a receiver has taken the item. Closing wakes every waiter:
// senders then fail (the item is dropped), receivers take what is still queued and then get
// nothing. All operations are safe from any thread; none allocates beyond the items themselves.
// A taker wakes a waiting sender after letting go of the lock, so the sender does not wake only
// to wait for the lock once more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace lumora::base {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks until the item is queued (capacity > 0) or taken by a receiver (capacity 0).
  // Returns false, dropping the item, when the queue is or becomes closed first.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) return Rendezvous(lock, std::move(item), /*wait=*/true);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Queues the item only if that needs no waiting: room in the queue, or (capacity 0) a receiver
  // already waiting. Returns false, dropping the item, otherwise or when closed.
  bool TrySend(T item) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) return Rendezvous(lock, std::move(item), /*wait=*/false);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Blocks until an item is there and takes it; nullopt once the queue is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ++receivers_waiting_;
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --receivers_waiting_;
    return Take(lock);
  }

  // Takes an item if one is there, without waiting.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return Take(lock);
  }

  // Like Receive, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++receivers_waiting_;
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    --receivers_waiting_;
    return Take(lock);
  }

  // Closes the queue. Later sends fail; queued items can still be received. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Items waiting now.
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // Takes the first item under `lock`, then lets go of the lock and wakes the senders. The
  // rendezvous sender waits on `taken_` for its own ticket.
  std::optional<T> Take(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_count_;
    lock.unlock();
    not_full_.notify_one();
    taken_.notify_all();
    return item;
  }

  // Capacity 0: the item goes into the hand-over slot, and the sender waits until a receiver has
  // taken exactly this item. Only one sender uses the slot at a time.
  bool Rendezvous(std::unique_lock<std::mutex>& lock, T item, bool wait) {
    if (wait) {
      not_full_.wait(lock, [&] { return closed_ || items_.empty(); });
    } else if (!items_.empty() || receivers_waiting_ == 0) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    const uint64_t ticket = taken_count_ + 1;
    not_empty_.notify_one();
    taken_.wait(lock, [&] { return taken_count_ >= ticket || closed_; });
    if (taken_count_ >= ticket) return true;
    // Closed before anyone took it: withdraw the item.
    items_.clear();
    not_full_.notify_one();
    return false;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable taken_;
  std::deque<T> items_;
  uint64_t taken_count_ = 0;
  int receivers_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace lumora::base
