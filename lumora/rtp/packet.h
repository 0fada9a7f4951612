// An RTP packet: a header, its payload, and the bytes it was last written to or read from.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/base/stream.h"
#include "lumora/rtp/header.h"
#include "lumora/rtp/header_write.h"
#include "lumora/rtp/payloader.h"

namespace lumora::rtp {

LUMORA_SENTINEL(errPacketPadding,
                "RTP padding count must be between 1 and the length of the payload");

// The header's fields read as the packet's own (`packet.SequenceNumber`); the header alone is
// `static_cast<Header&>(packet)`. A plain record that owns its bytes, copied freely.
//
// With `Padding` set, `Payload` ends with the padding, whose last byte is the padding count
// (RFC 3550): writing and reading check that count against the payload and leave the bytes as
// they are, so reading gives back exactly what was written.
struct Packet : Header {
  // A copy of the bytes last written by `MarshalTo` or read by `Unmarshal`.
  std::vector<uint8_t> Raw;
  std::vector<uint8_t> Payload;

  friend bool operator==(const Packet&, const Packet&) = default;

  // Header size + payload length.
  [[nodiscard]] size_t MarshalSize() const;

  // Writes header and payload into the front of `buf`, records `PayloadOffset` and keeps a copy
  // of the written bytes as `Raw`. Returns the number of bytes written, `base::ErrShortBuffer`
  // when they do not fit, or the header's error; on error nothing is changed.
  [[nodiscard]] Expected<size_t> MarshalTo(std::span<uint8_t> buf);

  // The packet in a new buffer of exactly `MarshalSize()` bytes: one allocation, one copy of the
  // payload. Leaves the record unchanged (no `Raw`), which makes it the cheap way to send.
  [[nodiscard]] Expected<std::vector<uint8_t>> Marshal() const;

  // Reads a whole packet from `buf`: the header, then everything after it as the payload. Errors
  // name what is short or malformed; on error the packet is left unchanged. Never reads outside
  // `buf`.
  [[nodiscard]] Error Unmarshal(std::span<const uint8_t> buf);
};

// A packet whose payload is a view of the encoded unit (see `PayloadView`): what the packetizer's
// copy-free path hands out. Sending it costs one copy of the payload, into the caller's buffer.
// Padding follows the rules of `Packet`.
struct PacketView : Header {
  PayloadView Payload;

  PacketView() = default;
  // `header`'s fields with `payload`, built in place.
  PacketView(const Header& header, PayloadView&& payload)
      : Header(header), Payload(std::move(payload)) {}

  // Header size + payload length.
  [[nodiscard]] size_t MarshalSize() const;

  // Writes header and payload into the front of `buf`, which the caller may reuse for the next
  // packet. Returns the number of bytes written, `base::ErrShortBuffer` when they do not fit, or
  // the header's error; on error nothing is written. Records nothing in the view.
  [[nodiscard]] Expected<size_t> MarshalTo(std::span<uint8_t> buf) const {
    // Inline for the packetizer's own packets, a fixed header and the payload; the rest out of
    // line.
    if (!internal::isFixedHeader(*this) || Padding) return marshalToSlow(buf);
    const size_t size = kHeaderLength + Payload.size();
    if (buf.size() < size) return Unexpected(base::ErrShortBuffer);
    internal::writeFixedHeader(*this, buf.data());
    Payload.CopyTo(buf.data() + kHeaderLength);
    return size;
  }

  // The same packet owning a copy of its payload.
  [[nodiscard]] Packet ToPacket() const;

 private:
  [[nodiscard]] Expected<size_t> marshalToSlow(std::span<uint8_t> buf) const;
};

}  // namespace lumora::rtp
