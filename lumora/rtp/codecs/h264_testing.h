// Test support for the H.264 payloader: the receiving side of single NAL unit and FU-A packets,
// and a plain byte-by-byte NAL unit splitter to check the payloader's scan against. Used by the
// unit tests and the fuzz target only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lumora::rtp::codecs::testing {

using Bytes = std::vector<uint8_t>;

// Puts NAL units back together from payloads in order. Returns false with a reason in `why` when
// the payloads are not a well-formed sequence (a fragment outside a start/end pair, both bits on
// one fragment, an FU indicator that disagrees with the fragments, an unfinished unit).
inline bool Reassemble(const std::vector<Bytes>& payloads, std::vector<Bytes>& nalus,
                       std::string& why) {
  Bytes current;
  bool inFragment = false;
  uint8_t indicator = 0;
  for (const Bytes& p : payloads) {
    if (p.empty()) {
      why = "empty payload";
      return false;
    }
    if ((p[0] & 0x1F) != 28) {
      if (inFragment) {
        why = "single NAL unit inside a fragmented one";
        return false;
      }
      nalus.push_back(p);
      continue;
    }
    if (p.size() < 3) {
      why = "FU-A payload without data";
      return false;
    }
    const bool start = (p[1] & 0x80) != 0;
    const bool end = (p[1] & 0x40) != 0;
    if (start && end) {
      why = "start and end bit on one fragment";
      return false;
    }
    if (start == inFragment) {
      why = start ? "start fragment inside a fragmented unit" : "fragment without a start";
      return false;
    }
    if (start) {
      indicator = p[0];
      current.assign(1, static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
      inFragment = true;
    } else if (p[0] != indicator || (p[1] & 0x1F) != (current[0] & 0x1F)) {
      why = "fragment header changed within a unit";
      return false;
    }
    current.insert(current.end(), p.begin() + 2, p.end());
    if (end) {
      nalus.push_back(std::move(current));
      current.clear();
      inFragment = false;
    }
  }
  if (inFragment) {
    why = "fragmented unit without an end";
    return false;
  }
  return true;
}

// The NAL units of an Annex B unit by the plain rules: a start code is two or more zeros and a
// one; the zeros before the one all belong to it; bytes before the first start code are dropped;
// empty units are skipped; a unit without start codes is one NAL unit. Written straight from the
// rules, independently of the payloader's scan.
inline std::vector<Bytes> SplitAnnexB(std::span<const uint8_t> unit) {
  std::vector<Bytes> out;
  std::vector<std::pair<size_t, size_t>> codes;  // [begin, end) of each start code
  size_t zeros = 0;
  for (size_t i = 0; i < unit.size(); ++i) {
    if (unit[i] == 0) {
      ++zeros;
      continue;
    }
    if (unit[i] == 1 && zeros >= 2) codes.emplace_back(i - zeros, i + 1);
    zeros = 0;
  }
  if (codes.empty()) {
    if (!unit.empty()) out.emplace_back(unit.begin(), unit.end());
    return out;
  }
  for (size_t k = 0; k < codes.size(); ++k) {
    const size_t from = codes[k].second;
    const size_t to = k + 1 < codes.size() ? codes[k + 1].first : unit.size();
    if (to > from) out.emplace_back(unit.begin() + from, unit.begin() + to);
  }
  return out;
}

// The payloads of an Annex B unit by the plain rules, from `SplitAnnexB`: access unit delimiters
// and filler data dropped; a NAL unit of at most `mtu` bytes whole; a longer one, without its
// header byte, in FU-A fragments of mtu - 2 bytes (the last one shorter), or dropped when mtu - 2
// is below 1.
inline std::vector<Bytes> PayloadPlain(int mtu, std::span<const uint8_t> unit) {
  std::vector<Bytes> out;
  for (Bytes& n : SplitAnnexB(unit)) {
    const uint8_t type = n[0] & 0x1F;
    if (type == 9 || type == 12) continue;
    if (mtu > 0 && n.size() <= static_cast<size_t>(mtu)) {
      out.push_back(std::move(n));
      continue;
    }
    if (mtu - 2 < 1) continue;
    const size_t piece = static_cast<size_t>(mtu - 2);
    for (size_t off = 1; off < n.size(); off += piece) {
      const size_t len = std::min(piece, n.size() - off);
      Bytes p = {static_cast<uint8_t>((n[0] & 0xE0) | 28), type};
      if (off == 1) p[1] |= 0x80;
      if (off + len == n.size()) p[1] |= 0x40;
      p.insert(p.end(), n.begin() + static_cast<ptrdiff_t>(off),
               n.begin() + static_cast<ptrdiff_t>(off + len));
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace lumora::rtp::codecs::testing
