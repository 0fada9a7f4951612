// Reads arbitrary bytes as an RTP packet. Whatever reads must write back, in exactly
// MarshalSize() bytes, and read again to the same packet; nothing may read out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lumora/rtp/packet.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using lumora::rtp::Header;
  using lumora::rtp::Packet;
  const std::span<const uint8_t> in(data, size);

  Header h;
  auto n = h.Unmarshal(in);
  Packet p;
  lumora::Error err = p.Unmarshal(in);
  if (!n) {
    check(static_cast<bool>(err));
    return 0;
  }
  check(*n <= size);
  if (err) return 0;  // a header that reads, with malformed padding after it
  check(static_cast<const Header&>(p) == h);
  check(p.Raw.size() == size && p.Payload.size() == size - *n);

  auto wire = p.Marshal();
  check(static_cast<bool>(wire));
  check(wire->size() == p.MarshalSize());
  Packet again;
  check(!again.Unmarshal(*wire));
  again.PayloadOffset = p.PayloadOffset;
  again.Raw = p.Raw;
  check(again == p);
  return 0;
}
