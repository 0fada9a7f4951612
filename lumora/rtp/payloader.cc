#include "lumora/rtp/payloader.h"

#include <cstring>
#include <utility>

namespace lumora::rtp {

void PayloadView::CopyTo(uint8_t* dst) const {
  if (HeadSize != 0) std::memcpy(dst, Head.data(), HeadSize);
  if (!Body.empty()) std::memcpy(dst + HeadSize, Body.data(), Body.size());
}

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

}  // namespace lumora::rtp
