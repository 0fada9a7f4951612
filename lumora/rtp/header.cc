/*
 * Converts RTP headers between the Header struct and wire bytes, and adds or replaces header
 * extensions. Both marshalling methods go through one writer, which validates the header and the
 * buffer size before it touches a byte. Sizing and writing share the same extension length
 * calculation, so a change to an element's layout has to be made in both. Parsing fills a separate
 * header and replaces the object only once the whole header has been accepted. Setting an
 * extension applies the same per-element rules as writing one.
 */
#include "lumora/rtp/header.h"

#include <algorithm>
#include <cstring>

#include "lumora/base/stream.h"
#include "lumora/rtp/header_internal.h"

namespace lumora::rtp {
namespace {

using internal::get16;
using internal::get32;

constexpr uint8_t versionShift = 6;
constexpr uint8_t versionMask = 0x3;
constexpr uint8_t paddingBit = 0x20;
constexpr uint8_t extensionBit = 0x10;
constexpr uint8_t csrcCountMask = 0x0F;
constexpr uint8_t markerBit = 0x80;
constexpr uint8_t payloadTypeMask = 0x7F;
constexpr size_t csrcLength = 4;
constexpr size_t extensionHeaderLength = 4;
constexpr size_t maxCSRCs = 15;
constexpr uint8_t oneByteIDReserved = 15;
// The one-byte form stores length minus one in four bits, so 0 to 15 stands for 1 to 16 bytes.
constexpr size_t oneByteMaxPayload = 16;
constexpr size_t twoByteMaxPayload = 255;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void copyBytes(uint8_t* dst, const std::vector<uint8_t>& src) {
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!src.empty()) std::memcpy(dst, src.data(), src.size());
}

// The extension data length before padding to a word.
size_t extensionDataLength(const Header& h) {
  // Each element costs its payload plus a one- or two-byte element header. One-byte elements of 3
  // and 1 bytes give 4 + 2 = 6, which callers round up to two words.
  size_t n = 0;
  switch (h.ExtensionProfile) {
    case extensionProfileOneByte:
      for (const Extension& e : h.Extensions) n += 1 + e.payload.size();
      return n;
    case extensionProfileTwoByte:
      for (const Extension& e : h.Extensions) n += 2 + e.payload.size();
      return n;
    default:
      return h.Extensions.empty() ? 0 : h.Extensions.front().payload.size();
  }
}

// Whether one element can be carried under `profile`; the rules of SetExtension.
Error checkElement(uint16_t profile, uint8_t id, size_t len) {
  switch (profile) {
    case extensionProfileOneByte:
      if (id < 1 || id > 14) return errRFC8285OneByteHeaderIDRange;
      if (len > oneByteMaxPayload) return errRFC8285OneByteHeaderSize;
      // Length minus one has no value for an empty payload, while the two-byte form below can
      // carry length 0.
      if (len == 0) return errRFC8285OneByteHeaderEmpty;
      return {};
    case extensionProfileTwoByte:
      if (id < 1) return errRFC8285TwoByteHeaderIDRange;
      if (len > twoByteMaxPayload) return errRFC8285TwoByteHeaderSize;
      return {};
    default:
      // An opaque block has no element IDs, so only 0 is accepted. Its length is checked in
      // checkWritable, when the header is written.
      if (id != 0) return errRFC3550HeaderIDRange;
      return {};
  }
}

// Rejects values that would spill into neighbouring bits: payload type 128 would set the marker
// bit, and 16 CSRCs would set the extension bit. Extensions are not examined while the Extension
// flag is off.
Error checkWritable(const Header& h) {
  if (h.Version > versionMask) return errVersionRange;
  if (h.CSRC.size() > maxCSRCs) return errTooManyCSRCs;
  if (h.PayloadType > payloadTypeMask) return errPayloadTypeRange;
  if (!h.Extension) return {};
  const bool rfc8285 = h.ExtensionProfile == extensionProfileOneByte ||
                       h.ExtensionProfile == extensionProfileTwoByte;
  if (rfc8285) {
    for (const Extension& e : h.Extensions) {
      if (Error err = checkElement(h.ExtensionProfile, e.id, e.payload.size()); err) return err;
    }
  } else {
    if (h.Extensions.size() != 1) return errRFC3550ExtensionCount;
    if (extensionDataLength(h) % 4 != 0) return base::ErrShortBuffer;
  }
  // The word count has to fit its 16-bit field, which limits the padded data to 65535 * 4 = 262140
  // bytes.
  if ((extensionDataLength(h) + 3) / 4 > 0xFFFF) return errExtensionTooLong;
  return {};
}

}  // namespace

size_t Header::MarshalSize() const {
  size_t size = kHeaderLength + CSRC.size() * csrcLength;
  // Rounds the data up to whole words, so 5 bytes take 8. A block without elements still needs its
  // four-byte header.
  if (Extension) size += extensionHeaderLength + (extensionDataLength(*this) + 3) / 4 * 4;
  return size;
}

Expected<size_t> internal::marshalHeader(const Header& h, std::span<uint8_t> buf) {
  // Headers accepted here take the short path and skip checkWritable and the size calculation.
  if (isFixedHeader(h)) {
    if (buf.size() < kHeaderLength) return Unexpected(base::ErrShortBuffer);
    writeFixedHeader(h, buf.data());
    return kHeaderLength;
  }
  if (Error err = checkWritable(h); err) return Unexpected(err);
  const size_t size = h.MarshalSize();
  if (buf.size() < size) return Unexpected(base::ErrShortBuffer);

  uint8_t* p = buf.data();
  p[0] = static_cast<uint8_t>(h.Version << versionShift | h.CSRC.size());
  if (h.Padding) p[0] |= paddingBit;
  if (h.Extension) p[0] |= extensionBit;
  p[1] = h.PayloadType;
  if (h.Marker) p[1] |= markerBit;
  put16(p + 2, h.SequenceNumber);
  put32(p + 4, h.Timestamp);
  put32(p + 8, h.SSRC);
  size_t n = kHeaderLength;
  for (uint32_t csrc : h.CSRC) {
    put32(p + n, csrc);
    n += csrcLength;
  }

  if (h.Extension) {
    const size_t dataLength = extensionDataLength(h);
    const size_t words = (dataLength + 3) / 4;
    put16(p + n, h.ExtensionProfile);
    put16(p + n + 2, static_cast<uint16_t>(words));
    n += extensionHeaderLength;
    const size_t dataStart = n;
    switch (h.ExtensionProfile) {
      case extensionProfileOneByte:
        for (const rtp::Extension& e : h.Extensions) {
          // ID 3 with a two-byte payload becomes 0x31. The subtraction relies on checkWritable
          // having refused empty payloads.
          p[n++] = static_cast<uint8_t>(e.id << 4 | (e.payload.size() - 1));
          copyBytes(p + n, e.payload);
          n += e.payload.size();
        }
        break;
      case extensionProfileTwoByte:
        for (const rtp::Extension& e : h.Extensions) {
          p[n++] = e.id;
          p[n++] = static_cast<uint8_t>(e.payload.size());
          copyBytes(p + n, e.payload);
          n += e.payload.size();
        }
        break;
      default:
        if (!h.Extensions.empty()) {
          copyBytes(p + n, h.Extensions.front().payload);
          n += h.Extensions.front().payload.size();
        }
        break;
    }
    const size_t end = dataStart + words * 4;
    // The caller's buffer may hold old bytes, and the parser skips only zeros as padding. Six data
    // bytes in two words leave two to clear; an opaque block leaves none, since its length is a
    // multiple of four.
    std::memset(p + n, 0, end - n);
    n = end;
  }

  return n;
}

Expected<size_t> Header::MarshalTo(std::span<uint8_t> buf) {
  Expected<size_t> n = internal::marshalHeader(*this, buf);
  // The offset changes only on success; Marshal is const and leaves it alone.
  if (n) PayloadOffset = static_cast<int64_t>(*n);
  return n;
}

Expected<std::vector<uint8_t>> Header::Marshal() const {
  std::vector<uint8_t> buf(MarshalSize());
  Expected<size_t> n = internal::marshalHeader(*this, buf);
  if (!n) return Unexpected(n.error());
  return buf;
}

Expected<size_t> Header::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.size() < kHeaderLength) return Unexpected(errHeaderSizeInsufficient);
  const uint8_t* p = buf.data();
  // Starting from a fresh header also keeps CSRCs and extensions of an earlier parse from
  // lingering.
  Header h;
  h.Version = p[0] >> versionShift & versionMask;
  h.Padding = (p[0] & paddingBit) != 0;
  h.Extension = (p[0] & extensionBit) != 0;
  const size_t csrcCount = p[0] & csrcCountMask;
  h.Marker = (p[1] & markerBit) != 0;
  h.PayloadType = p[1] & payloadTypeMask;
  h.SequenceNumber = get16(p + 2);
  h.Timestamp = get32(p + 4);
  h.SSRC = get32(p + 8);

  size_t n = kHeaderLength;
  if (buf.size() < n + csrcCount * csrcLength) return Unexpected(errHeaderSizeInsufficient);
  h.CSRC.resize(csrcCount);
  for (uint32_t& csrc : h.CSRC) {
    csrc = get32(p + n);
    n += csrcLength;
  }

  if (h.Extension) {
    if (buf.size() < n + extensionHeaderLength) {
      return Unexpected(errHeaderSizeInsufficientForExtension);
    }
    h.ExtensionProfile = get16(p + n);
    // The length field counts words after the four-byte extension header: with n at 12 and a count
    // of 2, the block ends at 12 + 4 + 8 = 24.
    const size_t end = n + extensionHeaderLength + size_t{get16(p + n + 2)} * 4;
    n += extensionHeaderLength;
    if (buf.size() < end) return Unexpected(errHeaderSizeInsufficientForExtension);

    switch (h.ExtensionProfile) {
      case extensionProfileOneByte:
      case extensionProfileTwoByte: {
        const bool oneByte = h.ExtensionProfile == extensionProfileOneByte;
        while (n < end) {
          if (p[n] == 0) {  // padding between or after elements
            ++n;
            continue;
          }
          uint8_t id;
          size_t len;
          if (oneByte) {
            id = p[n] >> 4;
            len = (p[n] & 0x0F) + 1u;
            ++n;
            if (id == oneByteIDReserved) break;  // the rest of the block is not to be read
            // A zero byte was already skipped as padding, so this catches ID 0 with a nonzero
            // length field, such as 0x02.
            if (id == 0) return Unexpected(errExtensionIDZero);
          } else {
            id = p[n];
            if (n + 1 >= end) return Unexpected(errExtensionElementOverrun);
            len = p[n + 1];
            n += 2;
          }
          // Here n never exceeds end, so the subtraction cannot wrap, and an element cannot run
          // into the payload behind the block.
          if (len > end - n) return Unexpected(errExtensionElementOverrun);
          // The bytes are copied, so the header does not depend on buf afterwards. Repeated IDs
          // are kept as separate entries.
          h.Extensions.push_back({id, std::vector<uint8_t>(p + n, p + n + len)});
          n += len;
        }
        break;
      }
      default:  // one opaque extension, the whole block
        h.Extensions.push_back({0, std::vector<uint8_t>(p + n, p + end)});
        break;
    }
    // Needed because the loop stops early at the reserved ID and the opaque case does not advance
    // n.
    n = end;
  }

  h.PayloadOffset = static_cast<int64_t>(n);
  *this = std::move(h);
  return n;
}

// Without an extension block yet, payload size alone picks the profile: 1 to 16 bytes give
// one-byte, 0 or 17 to 255 give two-byte, and longer ones keep the stored profile. An existing
// block keeps its profile, so 20 bytes are refused in a one-byte block rather than converting it.
Error Header::SetExtension(uint8_t id, std::span<const uint8_t> payload) {
  uint16_t profile = ExtensionProfile;
  if (!Extension) {
    if (!payload.empty() && payload.size() <= oneByteMaxPayload) {
      profile = extensionProfileOneByte;
    } else if (payload.size() <= twoByteMaxPayload) {
      profile = extensionProfileTwoByte;
    }
  }
  // Checked before any member changes, so a refused call leaves the header as it was.
  if (Error err = checkElement(profile, id, payload.size()); err) return err;

  Extension = true;
  ExtensionProfile = profile;
  auto same = std::find_if(Extensions.begin(), Extensions.end(),
                           [id](const rtp::Extension& e) { return e.id == id; });
  if (same != Extensions.end()) {
    same->payload.assign(payload.begin(), payload.end());
  } else {
    Extensions.push_back({id, std::vector<uint8_t>(payload.begin(), payload.end())});
  }
  return {};
}

}  // namespace lumora::rtp
