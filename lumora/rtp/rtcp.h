// RTCP packets (RFC 3550) and the payload-specific feedback that asks for a key frame (RFC 4585
// PLI, RFC 5104 FIR), read from and written to their wire form.
//
// `UnmarshalRTCP` reads a compound packet, as it comes from the network, into its parts. Every
// length is checked against the bytes given before anything is read: a packet that breaks the
// wire rules is refused whole with an error that says what is wrong, and nothing past the buffer
// is ever read. Packets of a type not listed here are kept as `RTCPOther`, so that a reader can
// skip them. A compound packet need not begin with a report: reduced-size RTCP (RFC 5506) sends a
// feedback message alone.
//
// `MarshalRTCP` writes the parts back as one compound packet; fields that the wire form cannot
// carry (more than 31 reports, an SDES text above 255 bytes) fail with an error instead of
// producing corrupt bytes. What is written reads back to the same parts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"

namespace lumora::rtp {

// Packet types.
inline constexpr uint8_t kRTCPSenderReport = 200;
inline constexpr uint8_t kRTCPReceiverReport = 201;
inline constexpr uint8_t kRTCPSourceDescription = 202;
inline constexpr uint8_t kRTCPGoodbye = 203;
inline constexpr uint8_t kRTCPTransportFeedback = 205;  // RTPFB
inline constexpr uint8_t kRTCPPayloadFeedback = 206;    // PSFB
// SDES item types.
inline constexpr uint8_t kSDESCName = 1;

// One reception report block (RFC 3550 6.4.1).
struct ReceptionReport {
  uint32_t SSRC = 0;
  uint8_t FractionLost = 0;
  uint32_t TotalLost = 0;  // 24 bits on the wire
  uint32_t LastSequence = 0;
  uint32_t Jitter = 0;
  uint32_t LastSenderReport = 0;
  uint32_t DelaySinceLastSenderReport = 0;
  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  uint32_t SSRC = 0;
  uint64_t NTPTime = 0;  // 32.32 fixed point seconds since 1900
  uint32_t RTPTime = 0;
  uint32_t PacketCount = 0;
  uint32_t OctetCount = 0;
  std::vector<ReceptionReport> Reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t SSRC = 0;
  std::vector<ReceptionReport> Reports;
  bool operator==(const ReceiverReport&) const = default;
};

struct SDESItem {
  uint8_t Type = 0;  // 1 to 255; kSDESCName, ...
  std::string Text;  // at most 255 bytes
  bool operator==(const SDESItem&) const = default;
};

struct SDESChunk {
  uint32_t Source = 0;
  std::vector<SDESItem> Items;
  bool operator==(const SDESChunk&) const = default;
};

struct SourceDescription {
  std::vector<SDESChunk> Chunks;
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<uint32_t> Sources;
  std::string Reason;  // at most 255 bytes
  bool operator==(const Goodbye&) const = default;
};

// Picture loss indication: the sender of `MediaSSRC` is asked for a key frame.
struct PictureLossIndication {
  uint32_t SenderSSRC = 0;
  uint32_t MediaSSRC = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

// Full intra request: each entry asks the sender of `SSRC` for a key frame; a request repeated
// with the same `Sequence` is the same request sent again.
struct FIREntry {
  uint32_t SSRC = 0;
  uint8_t Sequence = 0;
  bool operator==(const FIREntry&) const = default;
};
struct FullIntraRequest {
  uint32_t SenderSSRC = 0;
  uint32_t MediaSSRC = 0;  // 0 on the wire, as RFC 5104 says; kept as read
  std::vector<FIREntry> Entries;
  bool operator==(const FullIntraRequest&) const = default;
};

// Any other packet (NACK, REMB, APP, XR, ...): its type, the five bits after the version and
// padding flag (a count or a feedback format), and the bytes after the 4-byte header.
struct RTCPOther {
  uint8_t Type = 0;
  uint8_t Count = 0;
  std::vector<uint8_t> Body;  // without the padding of a padded packet
  bool operator==(const RTCPOther&) const = default;
};

using RTCPPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye,
                                PictureLossIndication, FullIntraRequest, RTCPOther>;

// The parts of a compound packet, in order. Refuses: an empty buffer, a length that is not a
// multiple of 4, a version other than 2, a packet whose length runs past the buffer, padding on
// any but the last packet or padding that does not fit, a report or feedback body shorter than
// its count says, an SDES chunk without its end. Bytes after a report's blocks (a profile's
// extension) are allowed and skipped.
[[nodiscard]] Expected<std::vector<RTCPPacket>> UnmarshalRTCP(std::span<const uint8_t> data);

// One compound packet holding `packets` in order. Only an `RTCPOther` body that is not whole
// 32-bit words is padded, and only as the last packet (where a padded packet read it from).
[[nodiscard]] Expected<std::vector<uint8_t>> MarshalRTCP(const std::vector<RTCPPacket>& packets);

// Whether a datagram on a socket shared by RTP and RTCP is RTCP (RFC 5761: the second byte, the
// RTCP packet type, is 192 to 223).
[[nodiscard]] bool IsRTCP(std::span<const uint8_t> datagram);

// Key-frame requests in `packets` for the source `ssrc`: a PLI for it, or a FIR entry for it whose
// sequence number differs from `*lastFIR` (updated; nullptr takes every FIR entry). A PLI whose
// media source is 0 counts too: some receivers send it before they know the source.
[[nodiscard]] bool RequestsKeyFrame(const std::vector<RTCPPacket>& packets, uint32_t ssrc,
                                    int* lastFIR = nullptr);

}  // namespace lumora::rtp
