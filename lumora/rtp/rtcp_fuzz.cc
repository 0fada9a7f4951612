// Reads arbitrary bytes as a compound RTCP packet. Whatever reads must write back and read again
// to the same parts; nothing may read out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lumora/rtp/rtcp.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora::rtp;
  auto parts = UnmarshalRTCP(std::span<const uint8_t>(data, size));
  if (!parts) return 0;
  (void)RequestsKeyFrame(*parts, 1);
  auto wire = MarshalRTCP(*parts);
  check(wire.has_value());
  auto again = UnmarshalRTCP(*wire);
  check(again.has_value() && *again == *parts);
  return 0;
}
