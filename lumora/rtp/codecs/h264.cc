#include "lumora/rtp/codecs/h264.h"

#include <algorithm>
#include <array>
#include <bit>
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

// Where the NAL unit that begins at `begin` ends: at the first start code at or after `begin`
// (zeros counted from `begin` on, so a start code never reaches back before it), or at the end of
// the unit. Found only as far as a caller asks, so that the fragments of a long unit can go out
// while the bytes they carry are still in the cache from the scan. One pass: runs of blocks
// without a flagged word (nearly all of H.264 data, where emulation prevention breaks up zero
// runs) are skipped by the vector scan; the rest is walked looking at the byte where a start
// code's 1 could be, which moves three bytes on at every byte above 1.
class nalEnd {
 public:
  nalEnd(std::span<const uint8_t> unit, size_t begin)
      : p_(unit.data()),
        size_(unit.size()),
        begin_(begin),
        j_(begin + 2),
        seenTo_(begin),
        bound_(begin) {
    if (j_ >= size_) finish({size_, size_});
  }

  // Whether the NAL unit reaches past position `x` (its end is above x), scanning only as far as
  // that takes.
  bool after(size_t x) {
    while (!found_) {
      if (lowerBound() > x) return true;
      advance(x);
    }
    return code_.begin > x;
  }

  // The start code that ends the NAL unit (begin == end == the unit's size when none does).
  StartCode code() {
    while (!found_) advance(size_);
    return code_;
  }

 private:
  const uint8_t* p_;
  size_t size_;
  size_t begin_;
  internal::SkipFunc skip_ = internal::bestSkipper();
  // The first position not yet ruled out for the 1 of the first 00 00 01 at or after begin_;
  // below size_ until found_.
  size_t j_;
  // lowerBound's memory: the bound it gave when j_ was seenTo_.
  size_t seenTo_;
  size_t bound_;
  bool found_ = false;
  StartCode code_{};

  void finish(StartCode c) {
    code_ = c;
    found_ = true;
  }

  // No start code that can end the unit begins below this: its 1 is at j_ or later, and its zeros
  // reach back through the zeros directly before j_ at most.
  size_t lowerBound() {
    size_t b = j_;
    while (b > seenTo_ && p_[b - 1] == 0) --b;
    if (b == seenTo_) b = bound_;  // the zeros go on into what was looked at before
    seenTo_ = j_;
    bound_ = b;
    return b;
  }

  // Rules out more positions: whole blocks up to a little past `x`, or one block byte by byte.
  void advance(size_t x) {
    // Skipped blocks rule out a 1 anywhere up to their end.
    const size_t bound = std::min(size_, std::max(j_, x) + internal::kScanBlock + 3);
    const size_t i = skip_(p_, j_ - 2, bound);
    j_ = std::max(j_, i);
    // Stopped for the bound, not for a flagged block: j_ is past x + 3, for the caller to look.
    if (bound < size_ && bound - i < internal::kScanBlock) return;
    const size_t stop = std::min(size_, j_ + internal::kScanBlock);
    while (j_ < stop) {
      const uint8_t b = p_[j_];
      if (b > 1) {
        j_ += 3;  // neither this byte nor the next two can end 00 00 01
      } else if (b == 0) {
        ++j_;
      } else if (p_[j_ - 1] != 0 || p_[j_ - 2] != 0) {
        j_ += 3;
      } else {
        // Every zero directly before the 1, back to begin_, belongs to the start code.
        size_t first = j_ - 2;
        while (first > begin_ && p_[first - 1] == 0) --first;
        finish({first, j_ + 1});
        return;
      }
    }
    if (j_ >= size_) finish({size_, size_});
  }
};

// The FU indicator and header as one value, which the compiler stores at once: two byte stores
// read back as one word would stall the store forwarding in every packet's path.
std::array<uint8_t, 2> fuHead(uint8_t indicator, uint8_t header) {
  const auto word =
      static_cast<uint16_t>(std::endian::native == std::endian::little ? indicator | header << 8
                                                                       : indicator << 8 | header);
  return std::bit_cast<std::array<uint8_t, 2>>(word);
}

// Calls emit(head, headSize, body) for each payload of the NAL unit that begins at `begin` of
// `unit` and ends where `end` says, in order: a payload is the headSize bytes of head followed by
// body, a run of the unit's bytes. Each FU-A fragment is emitted as soon as the scan has passed it.
template <typename Emit>
void payloadNALU(int mtu, std::span<const uint8_t> unit, size_t begin, nalEnd& end, Emit&& emit) {
  if (!end.after(begin)) return;  // empty
  const uint8_t header = unit[begin];
  const uint8_t type = header & naluTypeBitmask;
  if (type == audNALUType || type == fillerNALUType) return;

  if (!end.after(begin + static_cast<size_t>(mtu > 0 ? mtu : 0))) {
    emit(std::array<uint8_t, 2>{}, 0, unit.subspan(begin, end.code().begin - begin));
    return;
  }

  if (mtu <= fuaHeaderSize) return;  // not a byte of the unit fits beside the FU header
  // The forbidden bit travels with the unit (RFC 6184), so the receiver rebuilds the same header
  // byte; encoders leave it 0.
  const uint8_t indicator = (header & (forbiddenZeroBitmask | naluRefIdcBitmask)) | fuaNALUType;
  const size_t piece = static_cast<size_t>(mtu - fuaHeaderSize);
  // The header byte is not sent. The unit is longer than mtu, so the first fragment is never the
  // last: no fragment has both bits.
  uint8_t start = fuStartBitmask;
  for (size_t off = begin + 1;; off += piece) {
    if (end.after(off + piece)) {
      emit(fuHead(indicator, type | start), fuaHeaderSize, unit.subspan(off, piece));
      start = 0;
      continue;
    }
    emit(fuHead(indicator, type | start | fuEndBitmask), fuaHeaderSize,
         unit.subspan(off, end.code().begin - off));
    return;
  }
}

// Every payload of `unit`, in order, through emit as in payloadNALU.
template <typename Emit>
void payloadUnit(int mtu, std::span<const uint8_t> unit, Emit&& emit) {
  if (unit.empty()) return;
  nalEnd lead(unit, 0);
  StartCode sc = lead.code();
  if (sc.begin == unit.size()) {
    payloadNALU(mtu, unit, 0, lead, emit);  // no start code: the whole unit is one NAL unit
    return;
  }
  while (sc.begin < unit.size()) {
    nalEnd end(unit, sc.end);
    payloadNALU(mtu, unit, sc.end, end, emit);
    sc = end.code();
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

void H264Payloader::EachPayloadRun(int mtu, const SharedBytes& unit, PayloadRunSink& sink) {
  if (unit == nullptr) return;
  PayloadRuns runs(sink);
  // Each view is filled in where the run keeps it: no copy of it on the way.
  payloadUnit(
      mtu, *unit,
      [&runs](const std::array<uint8_t, 2>& head, uint8_t headSize, std::span<const uint8_t> body) {
        PayloadView& v = runs.Next();
        v.Head = head;
        v.HeadSize = headSize;
        v.Body = body;
      });
  runs.End();
}

}  // namespace lumora::rtp::codecs
