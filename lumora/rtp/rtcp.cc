/*
 * Converts between the bytes of a compound RTCP packet and a list of `RTCPPacket` variants.
 * Reading walks the buffer header by header, strips padding and hands each body to `readPacket`,
 * which picks a reader by type and count. Writing runs the other way: `writePacket` builds a body
 * first, because the header's count and length follow from it, then appends header and body. The
 * first error ends either direction and no partial result is returned. No state is kept between
 * calls; the last FIR sequence number belongs to the caller of `RequestsKeyFrame`.
 */
#include "lumora/rtp/rtcp.h"

#include <cstddef>

#include "lumora/rtp/header_internal.h"

namespace lumora::rtp {
namespace {

using internal::get16;
using internal::get32;

constexpr size_t kCommonHeader = 4;
constexpr size_t kReportBlock = 24;
// The count shares the header's first byte with the version and the padding flag, which leaves it
// five bits.
constexpr size_t kMaxCount = 31;
// Payload feedback carries a format in those five bits instead of a count.
constexpr uint8_t kFormatPLI = 1;
constexpr uint8_t kFormatFIR = 4;

// Most significant byte first, as the wire wants it: 0x01020304 is appended as 01 02 03 04.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Checks no bounds: `p` must have kReportBlock bytes behind it, which `readBlocks` makes sure of.
ReceptionReport readBlock(const uint8_t* p) {
  ReceptionReport r;
  r.SSRC = get32(p);
  r.FractionLost = p[4];
  // The three bytes after the loss fraction form one 24-bit value: 00 01 02 gives 258.
  r.TotalLost = uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | uint32_t{p[7]};
  r.LastSequence = get32(p + 8);
  r.Jitter = get32(p + 12);
  r.LastSenderReport = get32(p + 16);
  r.DelaySinceLastSenderReport = get32(p + 20);
  return r;
}

// Reads the report blocks of a SR or RR; `body` starts after the sender's own fields.
Expected<std::vector<ReceptionReport>> readBlocks(std::span<const uint8_t> body, size_t count,
                                                  const char* what) {
  // Checked once for all blocks, so the loop below needs no checks. Two blocks need 48 bytes; a
  // body of 40 is refused as having room for 1.
  if (body.size() < count * kReportBlock) {
    return Unexpected(Errorf("rtcp: {} with {} report blocks has room for {}", what, count,
                             body.size() / kReportBlock));
  }
  std::vector<ReceptionReport> reports;
  reports.reserve(count);
  for (size_t i = 0; i < count; ++i) reports.push_back(readBlock(body.data() + i * kReportBlock));
  return reports;
}

// Each chunk is a source, then items of type, length and text, then an end item. `at` never passes
// the end of `body`, because each step forward is checked; the subtractions `body.size() - at`
// rely on that, as they would wrap otherwise.
Expected<RTCPPacket> readSourceDescription(std::span<const uint8_t> body, size_t count) {
  SourceDescription sd;
  size_t at = 0;
  for (size_t c = 0; c < count; ++c) {
    if (body.size() - at < 4) return Unexpected(NewError("rtcp: SDES chunk runs past its packet"));
    SDESChunk chunk;
    chunk.Source = get32(body.data() + at);
    at += 4;
    for (;;) {
      if (at >= body.size()) return Unexpected(NewError("rtcp: SDES chunk without its end"));
      const uint8_t type = body[at];
      // The sum rounds down to the first multiple of 4 beyond `at`: an end item at 9 leads to 12,
      // and so does one at 8, which then has four null bytes. Offsets in `body` align like those
      // in the packet because the header is 4 bytes long.
      if (type == 0) {
        // The end item, then null bytes up to the next 32-bit boundary.
        at = (at + 4) & ~size_t{3};
        // Can happen when padding was cut off the body: with 10 bytes left and an end item at 9,
        // the next chunk would start at 12.
        if (at > body.size()) return Unexpected(NewError("rtcp: SDES chunk without its end"));
        break;
      }
      if (body.size() - at < 2) return Unexpected(NewError("rtcp: SDES item runs past its packet"));
      const size_t len = body[at + 1];
      // The check above guarantees the two bytes subtracted here.
      if (body.size() - at - 2 < len) {
        return Unexpected(NewError("rtcp: SDES item runs past its packet"));
      }
      chunk.Items.push_back(
          {type, std::string(reinterpret_cast<const char*>(body.data() + at + 2), len)});
      at += 2 + len;
    }
    sd.Chunks.push_back(std::move(chunk));
  }
  return sd;
}

// The reason is optional: if the body ends right after the sources, `Reason` stays empty, just as
// with a length byte of 0.
Expected<RTCPPacket> readGoodbye(std::span<const uint8_t> body, size_t count) {
  if (body.size() < count * 4)
    return Unexpected(NewError("rtcp: BYE lists more sources than it holds"));
  Goodbye bye;
  for (size_t i = 0; i < count; ++i) bye.Sources.push_back(get32(body.data() + i * 4));
  const size_t at = count * 4;
  if (at < body.size()) {
    const size_t len = body[at];
    if (body.size() - at - 1 < len)
      return Unexpected(NewError("rtcp: BYE reason runs past its packet"));
    bye.Reason.assign(reinterpret_cast<const char*>(body.data() + at + 1), len);
  }
  return bye;
}

// One packet: `type` and `count` from its header, `body` the bytes after the header without
// padding.
Expected<RTCPPacket> readPacket(uint8_t type, uint8_t count, std::span<const uint8_t> body) {
  // The sizes in the error messages include the 4-byte header, which `body` lacks: 24 bytes here
  // are the 28 of the message.
  switch (type) {
    case kRTCPSenderReport: {
      if (body.size() < 24)
        return Unexpected(NewError("rtcp: sender report shorter than 28 bytes"));
      SenderReport sr;
      sr.SSRC = get32(body.data());
      // Seconds are in the upper word, the fraction in the lower: words 1 and 0x80000000 give
      // 0x180000000, or 1.5 seconds.
      sr.NTPTime = uint64_t{get32(body.data() + 4)} << 32 | get32(body.data() + 8);
      sr.RTPTime = get32(body.data() + 12);
      sr.PacketCount = get32(body.data() + 16);
      sr.OctetCount = get32(body.data() + 20);
      auto blocks = readBlocks(body.subspan(24), count, "sender report");
      if (!blocks) return Unexpected(blocks.error());
      sr.Reports = std::move(*blocks);
      return sr;
    }
    case kRTCPReceiverReport: {
      if (body.size() < 4)
        return Unexpected(NewError("rtcp: receiver report shorter than 8 bytes"));
      ReceiverReport rr;
      rr.SSRC = get32(body.data());
      auto blocks = readBlocks(body.subspan(4), count, "receiver report");
      if (!blocks) return Unexpected(blocks.error());
      rr.Reports = std::move(*blocks);
      return rr;
    }
    case kRTCPSourceDescription:
      return readSourceDescription(body, count);
    case kRTCPGoodbye:
      return readGoodbye(body, count);
    case kRTCPPayloadFeedback:
      // `count` is the feedback format here. Formats other than these two leave the switch and are
      // kept as `RTCPOther`.
      if (count == kFormatPLI) {
        if (body.size() < 8) return Unexpected(NewError("rtcp: PLI shorter than 12 bytes"));
        return PictureLossIndication{get32(body.data()), get32(body.data() + 4)};
      }
      if (count == kFormatFIR) {
        // The minimum must be tested first: for an empty body, `body.size() - 8` wraps to a
        // multiple of 8 and would pass the second test.
        if (body.size() < 8 || (body.size() - 8) % 8 != 0) {
          return Unexpected(NewError("rtcp: FIR is not 12 bytes and whole 8-byte entries"));
        }
        FullIntraRequest fir{get32(body.data()), get32(body.data() + 4), {}};
        for (size_t at = 8; at < body.size(); at += 8) {
          // The last three bytes of an entry are skipped; `writePacket` writes them as zero.
          fir.Entries.push_back({get32(body.data() + at), body[at + 4]});
        }
        return fir;
      }
      break;
    default:
      break;
  }
  // Copies the body, so the result does not depend on the input buffer.
  return RTCPOther{type, count, std::vector<uint8_t>(body.begin(), body.end())};
}

// The length field counts 32-bit words less one: a body of 8 bytes gives (4 + 8) / 4 - 1 = 2.
// `bodySize` must be a multiple of 4 and `count` at most 31, or it would spill into the flag bits;
// `writePacket` sees to both.
void writeHeader(std::vector<uint8_t>& out, uint8_t count, uint8_t type, size_t bodySize) {
  const size_t words = (kCommonHeader + bodySize) / 4 - 1;
  out.push_back(static_cast<uint8_t>(0x80 | count));
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(words >> 8));
  out.push_back(static_cast<uint8_t>(words));
}

Error writeBlocks(std::vector<uint8_t>& body, const std::vector<ReceptionReport>& reports) {
  if (reports.size() > kMaxCount) {
    return Errorf("rtcp: {} report blocks, at most {} fit one report", reports.size(), kMaxCount);
  }
  for (const ReceptionReport& r : reports) {
    // A larger value would run into the byte of `FractionLost` when the two are combined below.
    if (r.TotalLost > 0xFFFFFF)
      return Errorf("rtcp: total lost {} does not fit 24 bits", r.TotalLost);
    put32(body, r.SSRC);
    put32(body, uint32_t{r.FractionLost} << 24 | r.TotalLost);
    put32(body, r.LastSequence);
    put32(body, r.Jitter);
    put32(body, r.LastSenderReport);
    put32(body, r.DelaySinceLastSenderReport);
  }
  return {};
}

// Appends the packet `p`; the header's count and length are set from its body.
Error writePacket(std::vector<uint8_t>& out, const RTCPPacket& p, bool last) {
  // Built apart from `out`, so a packet that fails leaves `out` as it was.
  std::vector<uint8_t> body;
  uint8_t count = 0;
  uint8_t type = 0;
  if (const auto* sr = std::get_if<SenderReport>(&p)) {
    type = kRTCPSenderReport;
    put32(body, sr->SSRC);
    put32(body, static_cast<uint32_t>(sr->NTPTime >> 32));
    put32(body, static_cast<uint32_t>(sr->NTPTime));
    put32(body, sr->RTPTime);
    put32(body, sr->PacketCount);
    put32(body, sr->OctetCount);
    if (Error err = writeBlocks(body, sr->Reports)) return err;
    count = static_cast<uint8_t>(sr->Reports.size());
  } else if (const auto* rr = std::get_if<ReceiverReport>(&p)) {
    type = kRTCPReceiverReport;
    put32(body, rr->SSRC);
    if (Error err = writeBlocks(body, rr->Reports)) return err;
    count = static_cast<uint8_t>(rr->Reports.size());
  } else if (const auto* sd = std::get_if<SourceDescription>(&p)) {
    type = kRTCPSourceDescription;
    if (sd->Chunks.size() > kMaxCount) {
      return Errorf("rtcp: {} SDES chunks, at most {} fit one packet", sd->Chunks.size(),
                    kMaxCount);
    }
    // Each chunk starts and ends on a 32-bit boundary of `body`. The end item is written even when
    // the items already end on one, which then takes four null bytes; `readSourceDescription`
    // counts on this.
    for (const SDESChunk& c : sd->Chunks) {
      put32(body, c.Source);
      for (const SDESItem& item : c.Items) {
        // The reader would take it for the end of the chunk and lose the items after it.
        if (item.Type == 0) return NewError("rtcp: SDES item type 0 is the end marker");
        if (item.Text.size() > 255) {
          return Errorf("rtcp: SDES text of {} bytes, at most 255", item.Text.size());
        }
        body.push_back(item.Type);
        body.push_back(static_cast<uint8_t>(item.Text.size()));
        body.insert(body.end(), item.Text.begin(), item.Text.end());
      }
      // The end item and the null bytes up to the next 32-bit boundary.
      do body.push_back(0);
      while (body.size() % 4 != 0);
    }
    count = static_cast<uint8_t>(sd->Chunks.size());
  } else if (const auto* bye = std::get_if<Goodbye>(&p)) {
    type = kRTCPGoodbye;
    if (bye->Sources.size() > kMaxCount) {
      return Errorf("rtcp: BYE of {} sources, at most {}", bye->Sources.size(), kMaxCount);
    }
    for (uint32_t s : bye->Sources) put32(body, s);
    // These null bytes belong to the body and set no padding flag; the length byte tells the
    // reader where the text stops. A reason of 5 bytes takes 6 with its length, then 2 nulls.
    if (!bye->Reason.empty()) {
      if (bye->Reason.size() > 255)
        return Errorf("rtcp: BYE reason of {} bytes, at most 255", bye->Reason.size());
      body.push_back(static_cast<uint8_t>(bye->Reason.size()));
      body.insert(body.end(), bye->Reason.begin(), bye->Reason.end());
      while (body.size() % 4 != 0) body.push_back(0);
    }
    count = static_cast<uint8_t>(bye->Sources.size());
  } else if (const auto* pli = std::get_if<PictureLossIndication>(&p)) {
    type = kRTCPPayloadFeedback;
    count = kFormatPLI;
    put32(body, pli->SenderSSRC);
    put32(body, pli->MediaSSRC);
  } else if (const auto* fir = std::get_if<FullIntraRequest>(&p)) {
    type = kRTCPPayloadFeedback;
    count = kFormatFIR;
    put32(body, fir->SenderSSRC);
    put32(body, fir->MediaSSRC);
    for (const FIREntry& e : fir->Entries) {
      put32(body, e.SSRC);
      put32(body, uint32_t{e.Sequence} << 24);
    }
  } else {
    const auto& other = std::get<RTCPOther>(p);
    if (other.Count > kMaxCount) return Errorf("rtcp: count {} does not fit 5 bits", other.Count);
    // Such a body needs flagged padding, which `UnmarshalRTCP` refuses on any packet but the last.
    if (other.Body.size() % 4 != 0 && !last) {
      return Errorf("rtcp: a body of {} bytes is not whole 32-bit words", other.Body.size());
    }
    type = other.Type;
    count = other.Count;
    body = other.Body;
  }
  // Only the last packet may be padded: a body read from a padded one goes back the same way.
  uint8_t pad = 0;
  // Only an `RTCPOther` body gets here; the other branches end on whole words. The last padding
  // byte holds the padding's length, itself included: a body of 10 bytes gains 00 02.
  if (body.size() % 4 != 0) {
    pad = static_cast<uint8_t>(4 - body.size() % 4);
    body.insert(body.end(), pad, 0);
    body.back() = pad;
  }
  if ((kCommonHeader + body.size()) / 4 - 1 > 0xFFFF) {
    return Errorf("rtcp: a packet of {} bytes is longer than its length field can say",
                  body.size());
  }
  writeHeader(out, count, type, body.size());
  // Sets the padding flag in the first byte of the header just written, which is 4 bytes from the
  // end only until the body is appended.
  if (pad != 0) out[out.size() - 4] |= 0x20;
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

}  // namespace

Expected<std::vector<RTCPPacket>> UnmarshalRTCP(std::span<const uint8_t> data) {
  if (data.empty()) return Unexpected(NewError("rtcp: empty packet"));
  // With this, `at` and `size` are both multiples of 4, so whenever the loop runs at least the 4
  // header bytes are there to read.
  if (data.size() % 4 != 0) {
    return Unexpected(Errorf("rtcp: {} bytes is not whole 32-bit words", data.size()));
  }
  std::vector<RTCPPacket> packets;
  size_t at = 0;
  while (at < data.size()) {
    const uint8_t* h = data.data() + at;
    if ((h[0] >> 6) != 2) return Unexpected(Errorf("rtcp: version {}, want 2", h[0] >> 6));
    // A length field of 6 means 28 bytes. The size is at least 4, so the loop always moves on.
    const size_t size = (size_t{get16(h + 2)} + 1) * 4;
    if (size > data.size() - at) {
      return Unexpected(
          Errorf("rtcp: a packet of {} bytes where {} remain", size, data.size() - at));
    }
    size_t bodySize = size - kCommonHeader;
    if ((h[0] & 0x20) != 0) {
      if (at + size != data.size()) {
        return Unexpected(NewError("rtcp: padding on a packet that is not the last"));
      }
      const size_t pad = data[at + size - 1];
      // The padding may fill the whole body but not reach into the header. It need not be a
      // multiple of 4, so the body left over may not be whole words. With an empty body, the byte
      // read is the header's last, and whatever its value the packet is refused.
      if (pad == 0 || pad > bodySize) {
        return Unexpected(Errorf("rtcp: {} bytes of padding in a body of {}", pad, bodySize));
      }
      bodySize -= pad;
    }
    auto p = readPacket(h[1], h[0] & 0x1F, data.subspan(at + kCommonHeader, bodySize));
    if (!p) return Unexpected(p.error());
    packets.push_back(std::move(*p));
    at += size;
  }
  return packets;
}

// An error in one packet discards those already written. An empty list gives an empty buffer.
Expected<std::vector<uint8_t>> MarshalRTCP(const std::vector<RTCPPacket>& packets) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (Error err = writePacket(out, packets[i], i + 1 == packets.size())) return Unexpected(err);
  }
  return out;
}

// In RTP this byte holds the marker bit and the payload type, so a marked packet of payload type
// 64 to 95 would count as RTCP: 128 + 72 = 200.
bool IsRTCP(std::span<const uint8_t> datagram) {
  return datagram.size() >= 2 && datagram[1] >= 192 && datagram[1] <= 223;
}

// The loop does not stop at the first request, so `*lastFIR` ends at the last matching entry:
// starting from 4, entries 4 and 5 give true and leave 5. As an int it can start outside 0 to 255,
// say at -1, so that the first entry counts whatever its number. A PLI leaves it alone.
bool RequestsKeyFrame(const std::vector<RTCPPacket>& packets, uint32_t ssrc, int* lastFIR) {
  bool wanted = false;
  for (const RTCPPacket& p : packets) {
    if (const auto* pli = std::get_if<PictureLossIndication>(&p)) {
      if (pli->MediaSSRC == ssrc || pli->MediaSSRC == 0) wanted = true;
    } else if (const auto* fir = std::get_if<FullIntraRequest>(&p)) {
      for (const FIREntry& e : fir->Entries) {
        if (e.SSRC != ssrc) continue;
        if (lastFIR == nullptr || *lastFIR != e.Sequence) wanted = true;
        if (lastFIR != nullptr) *lastFIR = e.Sequence;
      }
    }
  }
  return wanted;
}

}  // namespace lumora::rtp
