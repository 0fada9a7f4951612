// The Opus payloader: one Opus packet per RTP payload (RFC 7587).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lumora/rtp/payloader.h"

namespace lumora::rtp::codecs {

// Sends each encoded unit, one Opus packet, whole as one payload: Opus packets are never split
// over several RTP packets nor aggregated. A packet longer than `mtu` cannot be sent within it
// and yields no payload (the packetizer still advances the timestamp over it, so the receiver
// sees the gap in time). An empty unit yields no payload.
//
// The marker bit goes on the first packet of a talkspurt only: the first packet sent, and the
// first after silence, which the encoder's discontinuous transmission sends as packets of at most
// two bytes (a frame header and nothing to decode). Every other packet is unmarked.
//
// Stateless: one instance may serve any number of packetizers on any threads.
class OpusPayloader final : public Payloader {
 public:
  [[nodiscard]] std::vector<std::vector<uint8_t>> Payload(
      int mtu, std::span<const uint8_t> payload) override;
  [[nodiscard]] MarkerRule Marker() const override { return MarkerRule::StartOfTalkspurt; }
  [[nodiscard]] bool IsSilence(std::span<const uint8_t> unit) const override {
    return unit.size() <= 2;
  }
};

}  // namespace lumora::rtp::codecs
