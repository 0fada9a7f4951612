#include "lumora/rtp/codecs/h264.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lumora/rtp/codecs/h264_scan.h"

namespace lumora::rtp::codecs {
namespace {

constexpr uint8_t naluTypeBitmask = 0x1F;
constexpr uint8_t naluRefIdcBitmask = 0x60;
constexpr uint8_t forbiddenZeroBitmask = 0x80;
constexpr uint8_t fuaNALUType = 28;
constexpr int fuaHeaderSize = 2;
constexpr uint8_t fuStartBitmask = 0x80;
constexpr uint8_t fuEndBitmask = 0x40;
constexpr uint8_t audNALUType = 9;
constexpr uint8_t fillerNALUType = 12;

struct StartCode {
  size_t begin;  // first zero byte
  size_t end;    // one past the byte 1
};

// The first start code at or after `pos`, or begin == size when there is none. Zero bytes are
// counted from `pos` on, so a start code never reaches back before it. One pass: runs of blocks
// without two neighbouring zero bytes (nearly all of H.264 data, where emulation prevention breaks
// up zero runs) are skipped by the vector scan; the rest is walked looking at the byte where a
// start code's 1 could be, which moves three bytes on at every byte above 1.
StartCode nextStartCode(std::span<const uint8_t> unit, size_t pos) {
  const internal::SkipFunc skip = internal::bestSkipper();
  const uint8_t* p = unit.data();
  const size_t size = unit.size();
  // j is the first position not yet ruled out for the 1 of the first 00 00 01 at or after pos.
  size_t j = pos + 2;
  while (j < size) {
    // Skipped blocks hold no zero pair starting in them, which rules out a 1 up to two bytes past
    // their end.
    j = std::max(j, skip(p, j - 2, size) + 2);
    const size_t stop = std::min(size, j + internal::kScanBlock);
    while (j < stop) {
      const uint8_t b = p[j];
      if (b > 1) {
        j += 3;  // neither this byte nor the next two can end 00 00 01
      } else if (b == 0) {
        ++j;
      } else if (p[j - 1] != 0 || p[j - 2] != 0) {
        j += 3;
      } else {
        // Every zero directly before the 1, back to pos, belongs to the start code.
        size_t begin = j - 2;
        while (begin > pos && p[begin - 1] == 0) --begin;
        return {begin, j + 1};
      }
    }
  }
  return {size, size};
}

// Calls emit(head, headSize, body) for each payload of one NAL unit, in order: a payload is the
// headSize bytes of head followed by body, a run of the unit's bytes.
template <typename Emit>
void payloadNALU(int mtu, std::span<const uint8_t> nalu, Emit&& emit) {
  if (nalu.empty()) return;
  const uint8_t header = nalu[0];
  const uint8_t type = header & naluTypeBitmask;
  if (type == audNALUType || type == fillerNALUType) return;

  if (nalu.size() <= static_cast<size_t>(mtu > 0 ? mtu : 0)) {
    emit(std::array<uint8_t, 2>{}, 0, nalu);
    return;
  }

  if (mtu <= fuaHeaderSize) return;  // not a byte of the unit fits beside the FU header
  // The forbidden bit travels with the unit (RFC 6184), so the receiver rebuilds the same header
  // byte; encoders leave it 0.
  const uint8_t indicator = (header & (forbiddenZeroBitmask | naluRefIdcBitmask)) | fuaNALUType;
  std::span<const uint8_t> rest = nalu.subspan(1);
  const size_t piece = static_cast<size_t>(mtu - fuaHeaderSize);
  for (size_t off = 0; off < rest.size(); off += piece) {
    const size_t len = std::min(piece, rest.size() - off);
    uint8_t fuHeader = type;
    if (off == 0) fuHeader |= fuStartBitmask;
    if (off + len == rest.size()) fuHeader |= fuEndBitmask;
    emit(std::array<uint8_t, 2>{indicator, fuHeader}, fuaHeaderSize, rest.subspan(off, len));
  }
}

// Every payload of `unit`, in order, through emit as in payloadNALU.
template <typename Emit>
void payloadUnit(int mtu, std::span<const uint8_t> unit, Emit&& emit) {
  if (unit.empty()) return;
  StartCode sc = nextStartCode(unit, 0);
  if (sc.begin == unit.size()) {
    payloadNALU(mtu, unit, emit);
    return;
  }
  while (sc.begin < unit.size()) {
    const size_t naluBegin = sc.end;
    sc = nextStartCode(unit, naluBegin);
    payloadNALU(mtu, unit.subspan(naluBegin, sc.begin - naluBegin), emit);
  }
}

size_t expectedPayloads(int mtu, size_t size) {
  return mtu > fuaHeaderSize ? size / static_cast<size_t>(mtu - fuaHeaderSize) + 4 : 4;
}

}  // namespace

std::vector<std::vector<uint8_t>> H264Payloader::Payload(int mtu,
                                                         std::span<const uint8_t> payload) {
  std::vector<std::vector<uint8_t>> out;
  if (payload.empty()) return out;
  out.reserve(expectedPayloads(mtu, payload.size()));
  payloadUnit(
      mtu, payload,
      [&out](const std::array<uint8_t, 2>& head, uint8_t headSize, std::span<const uint8_t> body) {
        std::vector<uint8_t>& p = out.emplace_back();
        p.reserve(headSize + body.size());
        p.insert(p.end(), head.begin(), head.begin() + headSize);
        p.insert(p.end(), body.begin(), body.end());
      });
  return out;
}

std::vector<PayloadView> H264Payloader::PayloadViews(int mtu, SharedBytes unit) {
  struct collect final : PayloadViewSink {
    std::vector<PayloadView> out;
    void operator()(PayloadView&& v) override { out.push_back(std::move(v)); }
  } sink;
  if (unit == nullptr || unit->empty()) return {};
  sink.out.reserve(expectedPayloads(mtu, unit->size()));
  EachPayloadView(mtu, unit, sink);
  return std::move(sink.out);
}

void H264Payloader::EachPayloadView(int mtu, const SharedBytes& unit, PayloadViewSink& sink) {
  if (unit == nullptr) return;
  payloadUnit(mtu, *unit,
              [&sink, &unit](const std::array<uint8_t, 2>& head, uint8_t headSize,
                             std::span<const uint8_t> body) {
                sink(PayloadView{head, headSize, body, unit});
              });
}

}  // namespace lumora::rtp::codecs
