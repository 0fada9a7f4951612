#include "lumora/rtp/payloader.h"

#include <cstring>
#include <utility>

namespace lumora::rtp {

std::vector<uint8_t> PayloadView::Bytes() const {
  std::vector<uint8_t> out(size());
  if (!out.empty()) CopyTo(out.data());
  return out;
}

std::vector<PayloadView> Payloader::PayloadViews(int mtu, SharedBytes unit) {
  std::vector<PayloadView> views;
  if (unit == nullptr) return views;
  auto owned = std::make_shared<std::vector<std::vector<uint8_t>>>(Payload(mtu, *unit));
  views.reserve(owned->size());
  for (const std::vector<uint8_t>& p : *owned) {
    PayloadView& v = views.emplace_back();
    v.Body = p;
    v.Owner = owned;
  }
  return views;
}

void Payloader::EachPayloadView(int mtu, const SharedBytes& unit, PayloadViewSink& sink) {
  for (PayloadView& v : PayloadViews(mtu, unit)) sink(std::move(v));
}

void Payloader::EachPayloadRun(int mtu, const SharedBytes& unit, PayloadRunSink& sink) {
  struct gather final : PayloadViewSink {
    PayloadRuns runs;
    explicit gather(PayloadRunSink& s) : runs(s) {}
    void operator()(PayloadView&& v) override { runs.Next() = std::move(v); }
  } g(sink);
  EachPayloadView(mtu, unit, g);
  g.runs.End();
}

}  // namespace lumora::rtp
