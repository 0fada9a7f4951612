/*
 * Implements the numbering of packets with a 16-bit last number and a 64-bit count of its wraps,
 * both changed under one lock. The factories set only the number the count starts from.
 */
#include "lumora/rtp/sequencer.h"

#include <mutex>

#include "lumora/rtp/random.h"

namespace lumora::rtp {
namespace {

class sequencer final : public Sequencer {
 public:
  explicit sequencer(uint16_t start) : sequenceNumber_(start) {}

  uint16_t NextSequenceNumber() override {
    std::lock_guard lock(mu_);
    ++sequenceNumber_;
    if (sequenceNumber_ == 0) ++rollOverCount_;
    return sequenceNumber_;
  }

  uint16_t NextSequenceNumbers(uint16_t n) override {
    std::lock_guard lock(mu_);
    const uint16_t first = static_cast<uint16_t>(sequenceNumber_ + 1);
    // Added in 32 bits so that the wrap shows: with a last number of 65534 and n = 3, end is
    // 65537, so the caller gets 65535, 0 and 1, the count rises by one and 1 is stored.
    const uint32_t end = uint32_t{sequenceNumber_} + n;
    if (end > 0xFFFF) ++rollOverCount_;  // n < 65536, so it wraps at most once
    sequenceNumber_ = static_cast<uint16_t>(end);
    return first;
  }

  uint64_t RollOverCount() override {
    std::lock_guard lock(mu_);
    return rollOverCount_;
  }

 private:
  std::mutex mu_;
  uint16_t sequenceNumber_;
  uint64_t rollOverCount_ = 0;
};

}  // namespace

uint16_t Sequencer::NextSequenceNumbers(uint16_t n) {
  const uint16_t first = NextSequenceNumber();
  for (uint16_t i = 1; i < n; ++i) (void)NextSequenceNumber();
  return first;
}

SequencerPtr NewRandomSequencer() {
  // The bound leaves out 65535, so the first number handed out does not wrap.
  return std::make_shared<sequencer>(static_cast<uint16_t>(RandomUint32n(65535)));
}

SequencerPtr NewSequencerAt(uint16_t sequenceNumber) {
  return std::make_shared<sequencer>(sequenceNumber);
}

}  // namespace lumora::rtp
