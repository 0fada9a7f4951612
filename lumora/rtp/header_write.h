// The fixed RTP header written in place. Used by the inline packet writers, so installed with
// the public headers, but not part of the package's face: call `Header::MarshalTo` instead.
#pragma once

#include <cstdint>
#include <cstring>

#include "lumora/rtp/header.h"

namespace lumora::rtp::internal {

// Whether `h` is the fixed 12 bytes alone with fields that fit them, as every header that the
// packetizer makes without the send-time extension: then `writeFixedHeader` writes it.
inline bool isFixedHeader(const Header& h) {
  return !h.Extension && h.CSRC.empty() && h.Version <= 3 && h.PayloadType <= 0x7F;
}

// The 12 bytes of a header for which `isFixedHeader` holds, at `p`.
inline void writeFixedHeader(const Header& h, uint8_t* p) {
  const uint32_t first = uint32_t{h.Version} << 30 | uint32_t{h.Padding} << 29 |
                         uint32_t{h.Marker} << 23 | uint32_t{h.PayloadType} << 16 |
                         h.SequenceNumber;
  // Three stores straight into the buffer (one staging array read back as wider words would
  // stall the store-to-load forwarding).
  const uint32_t w0 = __builtin_bswap32(first);
  const uint32_t w1 = __builtin_bswap32(h.Timestamp);
  const uint32_t w2 = __builtin_bswap32(h.SSRC);
  std::memcpy(p, &w0, 4);
  std::memcpy(p + 4, &w1, 4);
  std::memcpy(p + 8, &w2, 4);
}

}  // namespace lumora::rtp::internal
