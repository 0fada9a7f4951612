// The payloader contract: how one encoded unit becomes the payloads of RTP packets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lumora::rtp {

// Cuts one encoded unit (for video, one access unit) into RTP payloads.
//
// `Payload` returns the payloads of one unit in sending order, each at most `mtu` bytes long and
// each a buffer of its own: the caller may release `payload` as soon as the call returns. An empty
// unit yields no payloads. Implementations say whether they keep state between calls; a stateless
// one may be shared by several packetizers on several threads.
class Payloader {
 public:
  virtual ~Payloader() = default;
  [[nodiscard]] virtual std::vector<std::vector<uint8_t>> Payload(
      int mtu, std::span<const uint8_t> payload) = 0;
};
using PayloaderPtr = std::shared_ptr<Payloader>;

}  // namespace lumora::rtp
