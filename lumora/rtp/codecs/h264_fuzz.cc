// Payloads arbitrary bytes as H.264 at an mtu taken from the input, and checks the payloads
// against a plain splitter: reassembled, they are the NAL units in order, minus access unit
// delimiters, filler data and units that cannot be fragmented at that mtu; none exceeds the mtu;
// and the copy-free views of the unit, kept or lent, are the same payloads, which are those of the
// plain rules.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lumora/rtp/codecs/h264.h"
#include "lumora/rtp/codecs/h264_testing.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace t = lumora::rtp::codecs::testing;
  if (size < 2) return 0;
  const int mtu = static_cast<int>(data[0] | (data[1] & 0x07) << 8) - 8;  // -8 .. 2039
  const std::span<const uint8_t> unit(data + 2, size - 2);

  lumora::rtp::codecs::H264Payloader payloader;
  const std::vector<t::Bytes> payloads = payloader.Payload(mtu, unit);

  std::vector<t::Bytes> want;
  for (t::Bytes& n : t::SplitAnnexB(unit)) {
    const int type = n[0] & 0x1F;
    if (type == 9 || type == 12) continue;
    if (n.size() > static_cast<size_t>(mtu > 0 ? mtu : 0) && mtu - 2 < 1) continue;
    want.push_back(std::move(n));
  }
  for (const t::Bytes& p : payloads) check(p.size() <= static_cast<size_t>(mtu));

  // The views of a shared copy of the unit, kept or lent in runs, are the same payloads, byte for
  // byte, and they are the payloads of the plain rules.
  check(payloads == t::PayloadPlain(mtu, unit));
  const auto shared = std::make_shared<const t::Bytes>(unit.begin(), unit.end());
  const std::vector<lumora::rtp::PayloadView> views = payloader.PayloadViews(mtu, shared);
  check(views.size() == payloads.size());
  for (size_t i = 0; i < views.size() && i < payloads.size(); ++i) {
    check(views[i].Bytes() == payloads[i]);
  }
  struct collect final : lumora::rtp::PayloadRunSink {
    std::vector<t::Bytes> got;
    bool ended = false;
    void operator()(std::span<lumora::rtp::PayloadView> run, bool last) override {
      check(!ended && !run.empty());
      ended = last;
      for (const lumora::rtp::PayloadView& v : run) got.push_back(v.Bytes());
    }
  } lent;
  payloader.EachPayloadRun(mtu, shared, lent);
  check(lent.got == payloads && lent.ended == !payloads.empty());

  // A NAL unit whose own type is 28 cannot be told from a fragment: compare only when none is.
  for (const t::Bytes& n : want) {
    if ((n[0] & 0x1F) == 28) return 0;
  }
  std::vector<t::Bytes> got;
  std::string why;
  check(t::Reassemble(payloads, got, why));
  check(got == want);
  return 0;
}
