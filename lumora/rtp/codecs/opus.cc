/*
 * Copies a unit whole into one payload or returns none; a negative mtu is refused before the cast
 * could make it huge.
 */
#include "lumora/rtp/codecs/opus.h"

namespace lumora::rtp::codecs {

std::vector<std::vector<uint8_t>> OpusPayloader::Payload(int mtu,
                                                         std::span<const uint8_t> payload) {
  if (payload.empty() || mtu < 0 || payload.size() > static_cast<size_t>(mtu)) return {};
  std::vector<std::vector<uint8_t>> out;
  out.emplace_back(payload.begin(), payload.end());
  return out;
}

}  // namespace lumora::rtp::codecs
