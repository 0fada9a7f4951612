// Helpers shared by the scalers; not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lumora/pkg/image/image.h"

namespace lumora::video::internal {

// A thread-safe pool of objects made by T's default constructor. `Get` lends one object to the
// caller until the lease ends; an object handed back keeps its contents, so callers must not rely
// on them. At most `kMaxIdle` idle objects are kept.
template <typename T>
class Pool {
 public:
  static constexpr std::size_t kMaxIdle = 16;

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<T> obj) : pool_(pool), obj_(std::move(obj)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_->Put(std::move(obj_)); }
    T& operator*() const { return *obj_; }
    T* operator->() const { return obj_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<T> obj_;
  };

  constexpr Pool() = default;

  [[nodiscard]] Lease Get() {
    std::unique_ptr<T> obj;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        obj = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!obj) obj = std::make_unique<T>();
    return Lease(this, std::move(obj));
  }

 private:
  void Put(std::unique_ptr<T> obj) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(obj));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

// The accumulator arrays of FastBoxSampling: packed 16-bit sum and count per sample, and the
// wide sums for boxes of more than 257 samples. A new entry is an empty array.
Pool<std::vector<uint32_t>>& poolBoxSampleBuffer();
Pool<std::vector<uint64_t>>& poolWideBoxSampleBuffer();

// The part of `rect` (a plane's rectangle, `pixelSize` bytes per pixel, rows `stride` bytes apart
// from the pixel rect.Min at byte 0) whose bytes lie inside a span of `size` bytes: whole rows
// from the top, and as many columns as the stride and the span leave room for. Empty when none.
image::Rectangle PlaneRect(std::size_t size, int stride, image::Rectangle rect, int pixelSize);

}  // namespace lumora::video::internal
