#include "lumora/rtp/codecs/h264.h"

#include <algorithm>
#include <cstring>

namespace lumora::rtp::codecs {
namespace {

constexpr uint8_t naluTypeBitmask = 0x1F;
constexpr uint8_t naluRefIdcBitmask = 0x60;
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
// counted back from each byte 1 no further than `pos`, so every byte is looked at a bounded number
// of times: memchr finds the candidates, and the run of zeros before one byte 1 ends at the
// previous candidate.
StartCode nextStartCode(std::span<const uint8_t> unit, size_t pos) {
  const uint8_t* data = unit.data();
  const size_t size = unit.size();
  size_t from = pos;
  while (from < size) {
    const void* hit = std::memchr(data + from, 1, size - from);
    if (hit == nullptr) break;
    const size_t one = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
    size_t zeros = 0;
    while (one - zeros > pos && data[one - zeros - 1] == 0) ++zeros;
    if (zeros >= 2) return {one - zeros, one + 1};
    from = one + 1;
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

  const int maxPiece = mtu - fuaHeaderSize;
  if (maxPiece < 1) return;
  const uint8_t indicator = (header & naluRefIdcBitmask) | fuaNALUType;
  std::span<const uint8_t> rest = nalu.subspan(1);
  const size_t piece = static_cast<size_t>(maxPiece);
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
