#include "lumora/pkg/frame/planes.h"

#include <deque>
#include <mutex>
#include <utility>

namespace lumora::frame {
namespace {

// Idle blocks kept at most, and their total size: enough for a few streams of full-HD frames
// in flight, small enough not to hoard memory when sizes change.
constexpr size_t kMaxIdle = 8;
constexpr size_t kMaxIdleBytes = size_t{64} << 20;

class PlanePool {
 public:
  std::shared_ptr<uint8_t[]> Get(size_t n) {
    uint8_t* block = nullptr;
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->size == n) {
          block = it->data;
          idle_bytes_ -= n;
          idle_.erase(it);
          break;
        }
      }
    }
    if (block == nullptr) block = new uint8_t[n == 0 ? 1 : n];
    return std::shared_ptr<uint8_t[]>(block, [this, n](uint8_t* p) { Put(p, n); });
  }

 private:
  struct Block {
    uint8_t* data;
    size_t size;
  };

  void Put(uint8_t* p, size_t n) {
    std::deque<Block> evicted;
    {
      std::lock_guard lock(mu_);
      idle_.push_back(Block{p, n});
      idle_bytes_ += n;
      // The oldest idle blocks go first: they belong to sizes no longer in use.
      while (idle_.size() > kMaxIdle || idle_bytes_ > kMaxIdleBytes) {
        evicted.push_back(idle_.front());
        idle_bytes_ -= idle_.front().size;
        idle_.pop_front();
      }
    }
    for (const Block& b : evicted) delete[] b.data;
  }

  std::mutex mu_;
  std::deque<Block> idle_;
  size_t idle_bytes_ = 0;
};

PlanePool& pool() {
  // Never destroyed: images may still be released during exit.
  static PlanePool* p = new PlanePool;
  return *p;
}

}  // namespace

std::shared_ptr<uint8_t[]> AllocatePlanes(size_t n) { return pool().Get(n); }

}  // namespace lumora::frame
