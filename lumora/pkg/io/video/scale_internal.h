// Helpers shared by the scalers; not part of the public interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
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

  // The most recently returned idle object for which match holds. Failing that, a new object
  // while the pool has room for one more idle object, else the least recently returned one.
  template <typename Match>
  [[nodiscard]] Lease GetIf(Match match) {
    std::unique_ptr<T> obj;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                             [&](const std::unique_ptr<T>& o) { return match(*o); });
      if (it != idle_.rend()) {
        const auto pick = std::prev(it.base());
        obj = std::move(*pick);
        idle_.erase(pick);
      } else if (idle_.size() >= kMaxIdle) {
        obj = std::move(idle_.front());
        idle_.erase(idle_.begin());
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

namespace lumora::video::internal {

// The resampling of 8-bit planes of 1 or 4 channels in fixed point: columns first resampled
// vertically (weights in units of 2^-14) into 16-bit values in units of 2^-6 of a level, then
// horizontally (weights in units of 2^-14 × 256/257) into 32-bit sums of 257 v / 256 in units of
// 2^-20, which become bytes as the general path turns its 16-bit results into bytes
// (floor((257 v + 0.5) / 256), clamped to 0..255; with four channels, colour no larger than
// alpha): the horizontal weights carry the factor 257/256, so that one rounding shift finishes.
//
// One axis: destination index i takes the `taps` source samples from first[i] on (relative to
// the first sample the pass reads) with the weights w[i × taps ...]; unused taps weigh 0.
//
// `pairs`, `pidx` and `pw` serve the loops that gather taps by permutation (see
// FixedPermuteTables); pairs is 0 where they are not built.
struct FixedAxis {
  int32_t taps = 0;
  std::vector<int32_t> first;
  std::vector<int16_t> w;
  // The taps up to the last one of weight other than 0 in any sample (set by FixedPermuteTables;
  // 0 where not known): loops that take the taps one by one may stop there.
  int32_t live = 0;
  int32_t pairs = 0;
  std::vector<int16_t> pidx, pw;
};

// Builds the permutation tables of an axis of `channels` (1 or 4) values per pixel: for each
// group of 16 values of the destination (16 gray samples, or 4 pixels) and each pair of taps, the
// 32 positions of the taps (value by value, the pair side by side) within the 64 values from the
// group's first tap on, and their 32 weights. Leaves pairs at 0 where some group's taps do not fit
// in 64 values (reductions by more than about 3.5).
void FixedPermuteTables(FixedAxis& h, int channels);

// Values past the last sample that the horizontal loops may read (their weights are 0).
inline constexpr int32_t kFixedRowPadding = 64;

// A weight of 1, vertically and horizontally, and the weights of the largest magnitude an axis
// may have: a sum of |w| up to 2 keeps every intermediate value inside its 16 and 32 bits.
inline constexpr int32_t kFixedOne = 1 << 14;
inline constexpr int32_t kFixedOneH = kFixedOne / 256 * 257;
inline constexpr int64_t kFixedMaxAbsSum = 2 * kFixedOne;
inline constexpr int64_t kFixedMaxAbsSumH = 2 * kFixedOneH;

// The row loops, each in a plain and (where the CPU has them) vector builds that give the same
// bytes:
//  - vertical: out[x] = (sum over q < taps of w[q] × rows[q][x] + 128) >> 8, for x < n;
//  - horizontal1: d[j] = clamp((s + 2^11) >> 20) of s = the sum over q < h.taps of
//    h.w[j × taps + q] × in[h.first[j] + q], for j < h.first.size();
//  - horizontal4: the same per channel c of 4-byte pixels (in[(first + q) × 4 + c]), then colour
//    clamped to alpha. `wide` holds the weights of each pair of taps repeated for the four
//    channels (see FixedWideWeights).
// The horizontal loops may read in[] up to kFixedRowPadding values past the first tap of a
// destination sample beyond its taps (they must be there; their weights are 0).
struct FixedRowSet {
  const char* name;
  void (*vertical)(int16_t* out, const uint8_t* const* rows, const int16_t* w, int32_t taps,
                   int32_t n);
  void (*horizontal1)(uint8_t* d, const int16_t* in, const FixedAxis& h);
  void (*horizontal4)(uint8_t* d, const int16_t* in, const FixedAxis& h, const int16_t* wide);
};

// Every build this CPU can run, the plain one first; the last is the one in use.
std::span<const FixedRowSet> FixedRowSets();

// The weights of h for horizontal4: per destination pixel and pair of taps (h.taps is even),
// the pair (w0, w1) four times.
std::vector<int16_t> FixedWideWeights(const FixedAxis& h);

}  // namespace lumora::video::internal
