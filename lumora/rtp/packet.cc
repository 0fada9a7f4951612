/*
 * Serialises RTP packets and parses them back, for packets that own their payload and for views of
 * one. Each writer checks the padding count before any header byte is written, then places the
 * payload at the offset that marshalHeader returns. Reading runs the other way: header first, the
 * rest as payload, then the same padding check before any field is replaced.
 */
#include "lumora/rtp/packet.h"

#include <cstring>
#include <utility>

#include "lumora/base/stream.h"
#include "lumora/rtp/header_internal.h"

namespace lumora::rtp {
namespace {

template <typename Bytes>
Error checkPadding(bool padding, const Bytes& payload) {
  if (!padding) return {};
  // Emptiness is tested first because back() needs an element. A last byte of 2 on a 2-byte
  // payload passes as all padding; a 3 on a 1-byte payload fails.
  if (payload.empty() || payload.back() == 0 || payload.back() > payload.size()) {
    return errPacketPadding;
  }
  return {};
}

// Header then payload into `buf`, which the caller has checked holds `MarshalSize()` bytes.
Expected<size_t> writePacket(const Packet& p, std::span<uint8_t> buf) {
  if (Error err = checkPadding(p.Padding, p.Payload); err) return Unexpected(err);
  Expected<size_t> n = internal::marshalHeader(p, buf);
  if (!n) return n;
  // An empty vector's data() may be null, which memcpy must not get even for zero bytes.
  if (!p.Payload.empty()) std::memcpy(buf.data() + *n, p.Payload.data(), p.Payload.size());
  return *n + p.Payload.size();
}

}  // namespace

size_t Packet::MarshalSize() const { return Header::MarshalSize() + Payload.size(); }

Expected<size_t> Packet::MarshalTo(std::span<uint8_t> buf) {
  if (buf.size() < MarshalSize()) return Unexpected(base::ErrShortBuffer);
  Expected<size_t> n = writePacket(*this, buf);
  if (!n) return n;
  // The count covers header and payload, so 112 bytes with a payload of 100 give offset 12.
  PayloadOffset = static_cast<int64_t>(*n - Payload.size());
  Raw.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  return n;
}

Expected<std::vector<uint8_t>> Packet::Marshal() const {
  // Sized without zero-filling the payload part: the header is written over a zeroed prefix and
  // the payload appended into the reserved room.
  const size_t headerSize = Header::MarshalSize();
  std::vector<uint8_t> buf;
  buf.reserve(headerSize + Payload.size());
  buf.resize(headerSize);
  if (Error err = checkPadding(Padding, Payload); err) return Unexpected(err);
  Expected<size_t> n = internal::marshalHeader(*this, buf);
  if (!n) return Unexpected(n.error());
  buf.insert(buf.end(), Payload.begin(), Payload.end());
  return buf;
}

Error Packet::Unmarshal(std::span<const uint8_t> buf) {
  // Parsed into a local so that a failure here or in the padding check leaves the packet as it
  // was.
  Header h;
  Expected<size_t> n = h.Unmarshal(buf);
  if (!n) return n.error();
  std::span<const uint8_t> payload = buf.subspan(*n);
  if (Error err = checkPadding(h.Padding, payload); err) return err;
  static_cast<Header&>(*this) = std::move(h);
  Raw.assign(buf.begin(), buf.end());
  Payload.assign(payload.begin(), payload.end());
  return {};
}

size_t PacketView::MarshalSize() const { return Header::MarshalSize() + Payload.size(); }

// Takes what the inline MarshalTo turns away: extensions, CSRCs, out-of-range fields and padding,
// whose count the inline path does not check.
Expected<size_t> PacketView::marshalToSlow(std::span<uint8_t> buf) const {
  if (buf.size() < MarshalSize()) return Unexpected(base::ErrShortBuffer);
  if (Error err = checkPadding(Padding, Payload); err) return Unexpected(err);
  Expected<size_t> n = internal::marshalHeader(*this, buf);
  if (!n) return n;
  Payload.CopyTo(buf.data() + *n);
  return *n + Payload.size();
}

Packet PacketView::ToPacket() const {
  Packet p;
  // Copies the header part only. Raw stays empty, and operator== compares it too.
  static_cast<Header&>(p) = *this;
  p.Payload = Payload.Bytes();
  return p;
}

}  // namespace lumora::rtp
