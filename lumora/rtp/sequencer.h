// Numbering of RTP packets.
#pragma once

#include <cstdint>
#include <memory>

namespace lumora::rtp {

// Hands out consecutive 16-bit sequence numbers and counts how often they wrapped. Thread-safe:
// one sequencer may number the packets of several packetizers.
class Sequencer {
 public:
  virtual ~Sequencer() = default;
  // The next sequence number: one more than the last, 0 after 65535 (which adds 1 to the
  // roll-over count).
  [[nodiscard]] virtual uint16_t NextSequenceNumber() = 0;
  [[nodiscard]] virtual uint64_t RollOverCount() = 0;
  // The first of `n` consecutive numbers handed out at once (the others follow it, wrapping after
  // 65535), as n calls of NextSequenceNumber in a row would give them; n must be at least 1. The
  // default makes those n calls; the built-in sequencers take their lock once.
  [[nodiscard]] virtual uint16_t NextSequenceNumbers(uint16_t n);
};
using SequencerPtr = std::shared_ptr<Sequencer>;

// A sequencer whose last number is a random value from 0 to 65534, so the first number it hands
// out is that value + 1; the roll-over count starts at 0.
[[nodiscard]] SequencerPtr NewRandomSequencer();

// A sequencer whose last number is `sequenceNumber`; the roll-over count starts at 0.
[[nodiscard]] SequencerPtr NewSequencerAt(uint16_t sequenceNumber);

}  // namespace lumora::rtp
