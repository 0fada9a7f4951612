#include "lumora/webrtc/bandwidth.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <variant>
#include <vector>

#include "lumora/rtp/rtcp.h"

namespace lumora::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr double kHighLoss = 0.10;
constexpr double kLowLoss = 0.02;
constexpr double kGrowthPerSecond = 1.08;
constexpr auto kDecreaseInterval = 300ms;
constexpr auto kRembLifetime = 5s;
// The sent rate is measured over intervals of at least this.
constexpr auto kSentInterval = 500ms;
constexpr double kTriedFactor = 1.5;
constexpr double kRembHeadroom = 1.25;
// A loss interval: at least this long and this many packets, or failing that (a slow stream)
// the longer time and fewer packets.
constexpr auto kLossInterval = 1s;
constexpr int64_t kLossPackets = 100;
constexpr auto kSlowLossInterval = 3s;
constexpr int64_t kSlowLossPackets = 20;
// An interval that has lost this share of this many packets ends at once: no random loss of a few
// percent does that (the odds are below one in ten thousand at 5%), a full path does at once.
constexpr double kHeavyLoss = 0.25;
constexpr int64_t kHeavyLossPackets = 50;
// Sources followed at once; a sequence number that jumps further than this starts a source anew.
constexpr size_t kMaxSources = 8;
constexpr int64_t kMaxSequenceJump = 1 << 15;
constexpr uint8_t kFormatApplication = 15;  // payload-specific feedback, application layer

double seconds(BandwidthEstimator::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A REMB (payload-specific feedback, format 15, "REMB"): sender SSRC, media SSRC 0, the
// identifier, the number of SSRCs, then a 6-bit exponent and an 18-bit mantissa.
std::optional<int64_t> remb(const rtp::RTCPOther& p) {
  if (p.Type != rtp::kRTCPPayloadFeedback || p.Count != kFormatApplication) return std::nullopt;
  if (p.Body.size() < 16) return std::nullopt;
  const std::string_view id(reinterpret_cast<const char*>(p.Body.data() + 8), 4);
  if (id != "REMB") return std::nullopt;
  const uint8_t exp = p.Body[13] >> 2;
  const uint32_t mantissa =
      (uint32_t{p.Body[13]} & 3) << 16 | uint32_t{p.Body[14]} << 8 | uint32_t{p.Body[15]};
  // 18 bits shifted by up to 63 overflow 64 bits; such a rate means "no limit" anyway.
  if (exp > 40) return INT64_MAX;
  return static_cast<int64_t>(uint64_t{mantissa} << exp);
}

}  // namespace

Feedback ReadFeedback(std::span<const uint8_t> compound, std::span<const uint32_t> ssrcs) {
  Feedback f;
  Expected<std::vector<rtp::RTCPPacket>> packets = rtp::UnmarshalRTCP(compound);
  if (!packets) return f;
  const auto ours = [&](uint32_t ssrc) {
    return std::find(ssrcs.begin(), ssrcs.end(), ssrc) != ssrcs.end();
  };
  const auto blocks = [&](const std::vector<rtp::ReceptionReport>& reports) {
    for (const rtp::ReceptionReport& r : reports) {
      if (!ours(r.SSRC)) continue;
      if (std::any_of(f.Reports.begin(), f.Reports.end(),
                      [&](const Reception& x) { return x.SSRC == r.SSRC; })) {
        continue;
      }
      // 24 bits, two's complement.
      const uint32_t raw = r.TotalLost & 0xffffff;
      const int32_t lost =
          (raw & 0x800000) != 0 ? static_cast<int32_t>(raw) - 0x1000000 : static_cast<int32_t>(raw);
      f.Reports.push_back({r.SSRC, lost, r.LastSequence});
    }
  };
  for (const rtp::RTCPPacket& p : *packets) {
    if (const auto* rr = std::get_if<rtp::ReceiverReport>(&p)) blocks(rr->Reports);
    if (const auto* sr = std::get_if<rtp::SenderReport>(&p)) blocks(sr->Reports);
    if (const auto* other = std::get_if<rtp::RTCPOther>(&p)) {
      if (std::optional<int64_t> r = remb(*other)) f.Remb = r;
    }
  }
  return f;
}

int64_t KnownLimit(const BandwidthEstimate& e) {
  if (e.Loss > kHighLoss && e.Sent > 0) {
    return std::min(e.BitRate, static_cast<int64_t>(static_cast<double>(e.Sent) * (1 - e.Loss)));
  }
  if (e.Remb > 0 &&
      (e.Sent <= 0 || static_cast<double>(e.Remb) < kRembHeadroom * static_cast<double>(e.Sent))) {
    return e.Remb;
  }
  return INT64_MAX;
}

BandwidthEstimator::BandwidthEstimator(BandwidthLimits limits, Clock::time_point now)
    : limits_(limits), lastIncrease_(now), sentAt_(now) {
  limits_.Max = std::max(limits_.Max, limits_.Min);
  lossBased_ = static_cast<double>(std::clamp(limits_.Start, limits_.Min, limits_.Max));
}

int64_t BandwidthEstimator::clamp(double v) const {
  return std::clamp(static_cast<int64_t>(v), limits_.Min, limits_.Max);
}

void BandwidthEstimator::OnSent(uint64_t totalBytes, Clock::time_point now) {
  if (!sentKnown_) {
    sentKnown_ = true;
    sentBytes_ = totalBytes;
    sentAt_ = now;
    return;
  }
  if (now - sentAt_ < kSentInterval) return;
  const uint64_t bytes = totalBytes >= sentBytes_ ? totalBytes - sentBytes_ : 0;
  sentRate_ = static_cast<int64_t>(static_cast<double>(bytes) * 8 / seconds(now - sentAt_));
  sentBytes_ = totalBytes;
  sentAt_ = now;
}

void BandwidthEstimator::OnLoss(double fraction, Clock::time_point now) {
  loss_ = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
  if (loss_ > kHighLoss) {
    lastIncrease_ = now;
    if (lastDecrease_ && now - *lastDecrease_ < kDecreaseInterval) return;
    // What was sent is what met the loss; an estimate above it is not what to cut from.
    const double base =
        sentRate_ > 0 ? std::min(lossBased_, static_cast<double>(sentRate_)) : lossBased_;
    lossBased_ = static_cast<double>(clamp(base * (1 - loss_ / 2)));
    lastDecrease_ = now;
    return;
  }
  const double dt = std::min(seconds(now - lastIncrease_), 1.0);
  lastIncrease_ = now;
  if (loss_ >= kLowLoss || dt <= 0) return;
  double grown = lossBased_ * std::pow(kGrowthPerSecond, dt);
  if (sentRate_ > 0) {
    grown = std::min(grown, std::max(lossBased_, kTriedFactor * static_cast<double>(sentRate_)));
  }
  lossBased_ = static_cast<double>(clamp(grown));
}

void BandwidthEstimator::OnReports(std::span<const Reception> reports, Clock::time_point now) {
  for (const Reception& r : reports) {
    auto it = std::find_if(counted_.begin(), counted_.end(),
                           [&](const counted& c) { return c.ssrc == r.SSRC; });
    if (it == counted_.end()) {
      if (counted_.size() < kMaxSources) counted_.push_back({r.SSRC, r.TotalLost, r.LastSequence});
      continue;
    }
    const int64_t expected = static_cast<int32_t>(r.LastSequence - it->sequence);
    const int64_t lost = int64_t{r.TotalLost} - int64_t{it->lost};
    if (expected < 0 || expected > kMaxSequenceJump) {
      // A reordered report, or a source that started again: counted from here.
      *it = {r.SSRC, r.TotalLost, r.LastSequence};
      continue;
    }
    *it = {r.SSRC, r.TotalLost, r.LastSequence};
    expected_ += expected;
    lost_ += std::clamp<int64_t>(lost, 0, expected);
  }
  if (!lossSince_) {
    lossSince_ = now;
    return;
  }
  const auto took = now - *lossSince_;
  const bool heavy = expected_ >= kHeavyLossPackets &&
                     static_cast<double>(lost_) >= kHeavyLoss * static_cast<double>(expected_);
  if (heavy || (took >= kLossInterval && expected_ >= kLossPackets) ||
      (took >= kSlowLossInterval && expected_ >= kSlowLossPackets)) {
    OnLoss(static_cast<double>(lost_) / static_cast<double>(expected_), now);
    expected_ = 0;
    lost_ = 0;
    lossSince_ = now;
  }
}

void BandwidthEstimator::OnRemb(int64_t bitRate, Clock::time_point now) {
  remb_ = std::max<int64_t>(bitRate, 0);
  rembAt_ = now;
}

void BandwidthEstimator::OnFeedback(const Feedback& f, Clock::time_point now) {
  if (!f.Reports.empty()) OnReports(f.Reports, now);
  if (f.Remb) OnRemb(*f.Remb, now);
}

BandwidthEstimate BandwidthEstimator::Current(Clock::time_point now) const {
  BandwidthEstimate e;
  e.LossBased = clamp(lossBased_);
  e.Loss = loss_;
  e.Sent = sentRate_;
  e.BitRate = e.LossBased;
  if (rembAt_ && now - *rembAt_ <= kRembLifetime) {
    e.Remb = remb_;
    e.BitRate = clamp(static_cast<double>(std::min(e.LossBased, remb_)));
  }
  return e;
}

}  // namespace lumora::webrtc
