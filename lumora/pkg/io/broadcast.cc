#include "lumora/pkg/io/broadcast.h"

#include <exception>
#include <utility>

#include "lumora/base/wake.h"

namespace lumora::io {

namespace {

constexpr uint64_t kCountMask = 0xFFFFFFFFu;

}  // namespace

broadcasterRing::broadcasterRing(uint32_t size, std::chrono::nanoseconds pollDuration,
                                 uint32_t firstCount)
    : state_(firstCount),
      size_(size),
      pollDuration_(pollDuration),
      buffer_(std::make_unique<sharedSlot<const broadcasterData>[]>(size)) {}

broadcasterRing::pushFunc broadcasterRing::acquire(uint32_t count) {
  uint64_t expected = count;
  // A plain load first, so that readers of existing items never write the shared state word.
  if (state_.load(std::memory_order_acquire) != expected) return {};
  if (!state_.compare_exchange_strong(expected, producingFlag | count, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
    return {};
  }
  return pushFunc(this, count);
}

void broadcasterRing::pushFunc::operator()(broadcasterDataPtr data) const {
  // The slot must be written before the state word lets anyone look at it.
  ring_->buffer_[ring_->index(count_)].store(std::move(data));
  ring_->state_.exchange(static_cast<uint32_t>(count_ + 1), std::memory_order_seq_cst);
  // A waiter counts itself, reads published_ and then checks state_ before it sleeps, all in
  // sequentially consistent order: either it sees the new state and does not sleep, or this load
  // sees it counted and the wake reaches it (its sleep returns at once if published_ moved since
  // it read it).
  ring_->published_.fetch_add(1, std::memory_order_seq_cst);
  if (ring_->waiters_.load(std::memory_order_seq_cst) != 0) base::WakeAll(ring_->published_);
}

broadcasterDataPtr broadcasterRing::get(uint32_t count) const {
  for (;;) {
    const uint64_t producing = producingFlag | count;
    while (state_.load(std::memory_order_acquire) == producing) {
      waiters_.fetch_add(1, std::memory_order_seq_cst);
      const uint32_t seen = published_.load(std::memory_order_seq_cst);
      if (state_.load(std::memory_order_seq_cst) == producing) {
        base::WaitFor(published_, seen, pollDuration_);
      }
      waiters_.fetch_sub(1, std::memory_order_relaxed);
    }
    broadcasterDataPtr data = buffer_[index(count)].load();
    if (data != nullptr && data->count == count) return data;
    // The slot already holds a newer item: this reader fell behind. The items between are
    // published too, so walking forward ends at the oldest item still held.
    ++count;
  }
}

uint32_t broadcasterRing::lastCount() const {
  return static_cast<uint32_t>((state_.load(std::memory_order_acquire) & kCountMask) - 1);
}

class Broadcaster::reader final : public Reader {
 public:
  reader(BroadcasterPtr owner, CopyFunc copyFn)
      : owner_(std::move(owner)),
        copyFn_(std::move(copyFn)),
        currentCount_(owner_->buffer_.lastCount()) {}

  ReadResult Read() override {
    broadcasterRing& ring = owner_->buffer_;
    const uint32_t n = currentCount_ + 1;
    broadcasterDataPtr item;
    if (static_cast<uint32_t>(ring.lastCount() + 1) == n) {
      // Item n is the next to produce, or being produced. Without a source nobody can be
      // producing it, so refusing here leaves the ring untouched.
      if (!owner_->hasSource_.load(std::memory_order_acquire)) {
        return {Value{}, NoRelease, errNoSource};
      }
      // Allocated before taking the flag, so that nothing between taking and publishing throws
      // except the source itself.
      auto fresh = std::make_shared<broadcasterData>();
      if (broadcasterRing::pushFunc push = ring.acquire(n)) {
        fresh->count = n;
        Produce(*fresh);
        item = std::move(fresh);
        push(item);
      }
    }
    if (item == nullptr) item = ring.get(n);
    currentCount_ = item->count;
    Value value = copyFn_ ? copyFn_(item->data) : item->data;
    return {std::move(value), NoRelease, item->err};
  }

 private:
  // Reads the source into `out`. Never throws: an exception from the source becomes the item's
  // error, since the producing flag must be cleared whatever happens.
  void Produce(broadcasterData& out) noexcept {
    try {
      ReaderPtr source = owner_->source_.load();
      ReadResult r = source->Read();  // the release function is dropped
      out.data = std::move(r.value);
      out.err = std::move(r.err);
    } catch (const std::exception& e) {
      out.data.reset();
      out.err = Errorf("broadcaster: source read failed: {}", e.what());
    } catch (...) {
      out.data.reset();
      out.err = NewError("broadcaster: source read failed with an unknown exception");
    }
  }

  const BroadcasterPtr owner_;
  const CopyFunc copyFn_;
  uint32_t currentCount_;
};

Broadcaster::Broadcaster(ReaderPtr source, const std::optional<BroadcasterConfig>& config,
                         uint32_t firstCount)
    : buffer_(config && config->BufferSize != 0 ? config->BufferSize : defaultBroadcasterRingSize,
              config && config->PollDuration.count() > 0 ? config->PollDuration
                                                         : defaultBroadcasterRingPollDuration,
              firstCount) {
  (void)ReplaceSource(std::move(source));
}

ReaderPtr Broadcaster::NewReader(CopyFunc copyFn) {
  return std::make_shared<reader>(shared_from_this(), std::move(copyFn));
}

Error Broadcaster::ReplaceSource(ReaderPtr source) {
  if (source == nullptr) return errEmptySource;
  source_.store(std::move(source));
  hasSource_.store(true, std::memory_order_release);
  return {};
}

ReaderPtr Broadcaster::Source() const { return source_.load(); }

BroadcasterPtr NewBroadcaster(ReaderPtr source, std::optional<BroadcasterConfig> config) {
  return newBroadcasterStartingAt(std::move(source), std::move(config), 0);
}

BroadcasterPtr newBroadcasterStartingAt(ReaderPtr source, std::optional<BroadcasterConfig> config,
                                        uint32_t firstCount) {
  return BroadcasterPtr(new Broadcaster(std::move(source), config, firstCount));
}

}  // namespace lumora::io
