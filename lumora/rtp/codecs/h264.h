// The H.264 payloader: an Annex B byte stream into RTP payloads (RFC 6184, packetization mode 1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lumora/rtp/payloader.h"

namespace lumora::rtp::codecs {

// Splits one access unit at its start codes (two or more zero bytes and a byte 1) and sends each
// NAL unit whole when it fits in `mtu` bytes (single NAL unit packet), otherwise as FU-A fragments
// of at most `mtu` bytes. A unit without any start code is one NAL unit. Access unit delimiters
// (type 9) and filler data (type 12) are dropped; parameter sets are not aggregated (no STAP-A).
// A NAL unit that needs fragments while `mtu` leaves no room for a byte of it is dropped. The FU
// indicator carries the unit's forbidden bit and NRI, the FU header its type.
//
// `PayloadViews` gives the same payloads as views of the unit: single NAL unit payloads are runs
// of its bytes, FU-A fragments two header bytes of their own and a run of its bytes.
//
// Stateless: one instance may serve any number of packetizers on any threads.
class H264Payloader final : public Payloader {
 public:
  [[nodiscard]] std::vector<std::vector<uint8_t>> Payload(
      int mtu, std::span<const uint8_t> payload) override;
  [[nodiscard]] std::vector<PayloadView> PayloadViews(int mtu, SharedBytes unit) override;
  void EachPayloadView(int mtu, const SharedBytes& unit, PayloadViewSink& sink) override;
  // Runs of views that borrow the unit, each as soon as the scan has passed its bytes.
  void EachPayloadRun(int mtu, const SharedBytes& unit, PayloadRunSink& sink) override;
};

}  // namespace lumora::rtp::codecs
