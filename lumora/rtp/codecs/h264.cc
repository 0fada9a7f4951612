#include "lumora/rtp/codecs/h264.h"

#include <algorithm>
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
// up zero runs) are skipped by the vector scan, the rest is walked byte by byte.
StartCode nextStartCode(std::span<const uint8_t> unit, size_t pos) {
  const internal::SkipFunc skip = internal::bestSkipper();
  const uint8_t* p = unit.data();
  const size_t size = unit.size();
  size_t zeros = 0;
  size_t i = pos;
  while (i < size) {
    // After a skip the count starts afresh: a zero as the last skipped byte is followed by a
    // nonzero one, or the pair would have stopped the skip.
    if (zeros == 0) i = skip(p, i, size);
    const size_t stop = std::min(size, i + internal::kScanBlock);
    for (; i < stop; ++i) {
      if (p[i] == 0) {
        ++zeros;
      } else if (p[i] == 1 && zeros >= 2) {
        return {i - zeros, i + 1};
      } else {
        zeros = 0;
      }
    }
  }
  return {size, size};
}

void payloadNALU(int mtu, std::span<const uint8_t> nalu, std::vector<std::vector<uint8_t>>& out) {
  if (nalu.empty()) return;
  const uint8_t header = nalu[0];
  const uint8_t type = header & naluTypeBitmask;
  if (type == audNALUType || type == fillerNALUType) return;

  if (nalu.size() <= static_cast<size_t>(mtu > 0 ? mtu : 0)) {
    out.emplace_back(nalu.begin(), nalu.end());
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
    std::vector<uint8_t>& p = out.emplace_back();
    p.reserve(fuaHeaderSize + len);
    p.push_back(indicator);
    p.push_back(fuHeader);
    p.insert(p.end(), rest.begin() + static_cast<ptrdiff_t>(off),
             rest.begin() + static_cast<ptrdiff_t>(off + len));
  }
}

}  // namespace

std::vector<std::vector<uint8_t>> H264Payloader::Payload(int mtu,
                                                         std::span<const uint8_t> payload) {
  std::vector<std::vector<uint8_t>> out;
  if (payload.empty()) return out;
  if (mtu > fuaHeaderSize)
    out.reserve(payload.size() / static_cast<size_t>(mtu - fuaHeaderSize) + 4);

  StartCode sc = nextStartCode(payload, 0);
  if (sc.begin == payload.size()) {
    payloadNALU(mtu, payload, out);
    return out;
  }
  while (sc.begin < payload.size()) {
    const size_t naluBegin = sc.end;
    sc = nextStartCode(payload, naluBegin);
    payloadNALU(mtu, payload.subspan(naluBegin, sc.begin - naluBegin), out);
  }
  return out;
}

}  // namespace lumora::rtp::codecs
