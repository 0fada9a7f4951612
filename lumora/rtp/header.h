// The RTP fixed header with its CSRC list and header extension, and its wire form (RFC 3550,
// RFC 8285).
//
// `Header` is a plain record, copied freely. Writing it (`MarshalTo`, `Marshal`) produces exactly
// `MarshalSize()` bytes; reading those bytes back (`Unmarshal`) gives the same header for every
// header that writes without error, except for what the wire form does not carry: the profile and
// elements of a header with `Extension` off, and `PayloadOffset`, which reading sets. Fields that
// the wire form cannot carry (a version above 3, more than 15 CSRCs, a payload type above 127, an
// extension its profile cannot encode) make the write fail with a clear error instead of
// producing corrupt bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"

namespace lumora::rtp {

// The size of the fixed part of every RTP header.
inline constexpr size_t kHeaderLength = 12;

// Extension profiles: RFC 8285 one-byte and two-byte elements; any other value is one opaque
// extension (RFC 3550) whose length is a multiple of 4.
inline constexpr uint16_t extensionProfileOneByte = 0xBEDE;
inline constexpr uint16_t extensionProfileTwoByte = 0x1000;

// The errors of `SetExtension` (and of writing a header that breaks the same rules).
LUMORA_SENTINEL(errRFC8285OneByteHeaderIDRange,
                "header extension id must be between 1 and 14 for RFC 5285 extensions");
LUMORA_SENTINEL(
    errRFC8285OneByteHeaderSize,
    "header extension payload must be 16bytes or less for RFC 5285 one byte extensions");
LUMORA_SENTINEL(errRFC8285OneByteHeaderEmpty,
                "header extension payload must not be empty for RFC 5285 one byte extensions");
LUMORA_SENTINEL(errRFC8285TwoByteHeaderIDRange,
                "header extension id must be between 1 and 255 for RFC 5285 extensions");
LUMORA_SENTINEL(
    errRFC8285TwoByteHeaderSize,
    "header extension payload must be 255bytes or less for RFC 5285 two byte extensions");
LUMORA_SENTINEL(errRFC3550HeaderIDRange,
                "header extension id must be 0 for none RFC 5285 extensions");

// The errors of writing a header whose fields do not fit the wire form.
LUMORA_SENTINEL(errVersionRange, "RTP version must be between 0 and 3");
LUMORA_SENTINEL(errTooManyCSRCs, "RTP header can carry at most 15 CSRCs");
LUMORA_SENTINEL(errPayloadTypeRange, "RTP payload type must be between 0 and 127");
LUMORA_SENTINEL(errRFC3550ExtensionCount,
                "header extension of a non RFC 5285 profile carries exactly one extension");
LUMORA_SENTINEL(errExtensionTooLong, "header extension is longer than 65535 32-bit words");

// The errors of reading a header.
LUMORA_SENTINEL(errHeaderSizeInsufficient, "RTP header size insufficient");
LUMORA_SENTINEL(errHeaderSizeInsufficientForExtension,
                "RTP header size insufficient for extension");
LUMORA_SENTINEL(errExtensionIDZero,
                "RTP header extension element with id 0, which is reserved for padding");
LUMORA_SENTINEL(errExtensionElementOverrun,
                "RTP header extension element runs past the end of the extension");

// One header extension element: an id and its data.
struct Extension {
  uint8_t id = 0;
  std::vector<uint8_t> payload;

  friend bool operator==(const Extension&, const Extension&) = default;
};

struct Header {
  uint8_t Version = 0;
  bool Padding = false;
  bool Extension = false;
  bool Marker = false;
  // The offset of the payload in the bytes last written or read.
  int64_t PayloadOffset = 0;
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRC;
  uint16_t ExtensionProfile = 0;
  std::vector<rtp::Extension> Extensions;

  friend bool operator==(const Header&, const Header&) = default;

  // The number of bytes `MarshalTo` writes: 12 + 4 per CSRC, and with `Extension` 4 + the
  // extension data, padded to a multiple of 4.
  [[nodiscard]] size_t MarshalSize() const;

  // Writes the header into the front of `buf` and records its end in `PayloadOffset`. Returns the
  // number of bytes written, or `base::ErrShortBuffer` when `buf` is shorter than `MarshalSize()`
  // (also when an opaque extension's length is not a multiple of 4), or an error naming the field
  // that does not fit. On error `buf` and the header are left unchanged.
  [[nodiscard]] Expected<size_t> MarshalTo(std::span<uint8_t> buf);

  // The header in a new buffer of exactly `MarshalSize()` bytes. Leaves the record unchanged.
  [[nodiscard]] Expected<std::vector<uint8_t>> Marshal() const;

  // Reads a header from the front of `buf` and returns its length (the payload offset). Errors
  // name what is short or malformed; on error the header is left unchanged. Never reads outside
  // `buf`.
  [[nodiscard]] Expected<size_t> Unmarshal(std::span<const uint8_t> buf);

  // Adds an extension element, or replaces the payload of the element with the same id. The
  // first extension of a header chooses the profile by payload length: one-byte for 1 to 16
  // bytes, two-byte for none or up to 255, else the profile already set. The id and length must
  // suit the profile (the `errRFC...` errors); on error the header is left unchanged.
  [[nodiscard]] Error SetExtension(uint8_t id, std::span<const uint8_t> payload);
};

}  // namespace lumora::rtp
