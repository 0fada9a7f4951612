// Shared by the header and packet writers; not part of the package's face.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "lumora/base/expected.h"
#include "lumora/rtp/header.h"
#include "lumora/rtp/header_write.h"

namespace lumora::rtp::internal {

// `Header::MarshalTo` without recording `PayloadOffset`.
[[nodiscard]] Expected<size_t> marshalHeader(const Header& h, std::span<uint8_t> buf);

}  // namespace lumora::rtp::internal
