// Shared by the header and packet writers; not part of the package's face.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "lumora/base/expected.h"
#include "lumora/rtp/header.h"
#include "lumora/rtp/header_write.h"

namespace lumora::rtp::internal {

// Big-endian 16- and 32-bit fields of packet bytes; the caller has checked the length.
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// `Header::MarshalTo` without recording `PayloadOffset`.
[[nodiscard]] Expected<size_t> marshalHeader(const Header& h, std::span<uint8_t> buf);

}  // namespace lumora::rtp::internal
