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

SequencerPtr NewRandomSequencer() {
  return std::make_shared<sequencer>(static_cast<uint16_t>(RandomUint32n(65535)));
}

SequencerPtr NewSequencerAt(uint16_t sequenceNumber) {
  return std::make_shared<sequencer>(sequenceNumber);
}

}  // namespace lumora::rtp
