// The payloader contract: how one encoded unit becomes the payloads of RTP packets.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace lumora::rtp {

namespace internal {
// Copies `n` bytes from `src` to `dst` (which do not overlap) like memcpy, with a vector loop
// where the processor has one: faster than the C library's memcpy for payload-sized runs.
void copyPayloadBytes(uint8_t* dst, const uint8_t* src, size_t n);
}  // namespace internal

// An encoded unit whose bytes several payloads view at once.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The bytes of one payload without a copy of the unit: up to two bytes of the payload's own
// (`Head`, e.g. an FU indicator and header) followed by `Body`, a view of bytes that `Owner`
// keeps alive. A view therefore keeps its bytes alive on its own, for as long as it is kept, like
// a payload that owns them.
//
// A view that is only lent for the length of a call (`Payloader::EachBorrowedPayloadView`) may
// leave `Owner` empty: then `Body` views the unit that the caller holds. `Keep` makes such a view
// one that can be kept.
struct PayloadView {
  std::array<uint8_t, 2> Head{};
  uint8_t HeadSize = 0;
  std::span<const uint8_t> Body;
  std::shared_ptr<const void> Owner;

  [[nodiscard]] size_t size() const { return HeadSize + Body.size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // The last byte; only for a non-empty view.
  [[nodiscard]] uint8_t back() const { return Body.empty() ? Head[HeadSize - 1] : Body.back(); }
  // Writes the size() bytes to `dst`. Inline: it runs once per packet sent.
  void CopyTo(uint8_t* dst) const {
    // Fixed-size copies of the head, which compile to plain stores.
    if (HeadSize == 2) {
      std::memcpy(dst, Head.data(), 2);
    } else if (HeadSize == 1) {
      dst[0] = Head[0];
    }
    if (!Body.empty()) internal::copyPayloadBytes(dst + HeadSize, Body.data(), Body.size());
  }
  // The bytes in a buffer of their own.
  [[nodiscard]] std::vector<uint8_t> Bytes() const;
  // Makes a view that borrows `unit` (an empty `Owner`) keep it alive; a view with an owner of its
  // own is left as it is.
  void Keep(const SharedBytes& unit) {
    if (Owner == nullptr) Owner = unit;
  }
};

// Takes the payload views of one unit one at a time, in sending order.
class PayloadViewSink {
 public:
  virtual void operator()(PayloadView&& view) = 0;

 protected:
  ~PayloadViewSink() = default;
};

// Takes the payload views of one unit a few at a time, in sending order
// (`Payloader::EachPayloadRun`). The views are lent for the call: a view with an empty `Owner`
// borrows the unit, which the caller of `EachPayloadRun` holds; to keep one, take it (it may be
// moved from) and call its `Keep(unit)`. `last` is set on the run that ends the unit, so the
// unit's last payload is known as it goes out; a unit without payloads gives no run.
class PayloadRunSink {
 public:
  virtual void operator()(std::span<PayloadView> views, bool last) = 0;

 protected:
  ~PayloadRunSink() = default;
};

// Gathers the views of one unit into runs for a `PayloadRunSink`: `Next` gives the place of the
// next view, to be filled in there; `End` hands on what is left as the last run. A run of kRun
// goes out once the view after it is in, so that it is known not to end the unit; the last run
// holds from 1 to kRun + 1 views.
//
// `Next` hands out a view whose `Owner` is empty and whose other fields the caller sets.
class PayloadRuns {
 public:
  static constexpr size_t kRun = 8;
  explicit PayloadRuns(PayloadRunSink& sink) : sink_(sink) {}
  PayloadRuns(const PayloadRuns&) = delete;
  PayloadRuns& operator=(const PayloadRuns&) = delete;

  PayloadView& Next() {
    if (n_ == views_.size()) {
      sink_(std::span(views_.data(), kRun), false);
      views_[0] = std::move(views_[kRun]);
      for (size_t i = 1; i < views_.size(); ++i) views_[i].Owner.reset();
      n_ = 1;
    }
    return views_[n_++];
  }
  void End() {
    if (n_ != 0) sink_(std::span(views_.data(), n_), true);
    n_ = 0;
  }

 private:
  PayloadRunSink& sink_;
  std::array<PayloadView, kRun + 1> views_;
  size_t n_ = 0;
};

// Cuts one encoded unit (for video, one access unit) into RTP payloads.
//
// `Payload` returns the payloads of one unit in sending order, each at most `mtu` bytes long and
// each a buffer of its own: the caller may release `payload` as soon as the call returns. An empty
// unit yields no payloads. Implementations say whether they keep state between calls; a stateless
// one may be shared by several packetizers on several threads.
class Payloader {
 public:
  // Which packets the packetizer marks. Video marks the last packet of every unit (the end of a
  // picture); speech codecs that send nothing, or next to nothing, in silence mark the first
  // packet of each talkspurt instead (Opus, RFC 7587).
  enum class MarkerRule { LastPacketOfUnit, StartOfTalkspurt };

  virtual ~Payloader() = default;
  [[nodiscard]] virtual MarkerRule Marker() const { return MarkerRule::LastPacketOfUnit; }
  // Under `StartOfTalkspurt`: whether `unit` is a frame of silence (discontinuous transmission),
  // after which the next unit that is not starts a talkspurt. The first unit sent starts one too.
  [[nodiscard]] virtual bool IsSilence(std::span<const uint8_t> /*unit*/) const { return false; }
  [[nodiscard]] virtual std::vector<std::vector<uint8_t>> Payload(
      int mtu, std::span<const uint8_t> payload) = 0;

  // The payloads that `Payload` gives for `*unit`, byte for byte, as views that share `unit`
  // instead of copying it (a null unit yields none). The default copies the results of `Payload`
  // into one owner that the views share; payloaders whose payloads are runs of the unit's bytes
  // override it to copy nothing.
  [[nodiscard]] virtual std::vector<PayloadView> PayloadViews(int mtu, SharedBytes unit);

  // The views of `PayloadViews`, handed to `sink` one at a time as they are made instead of
  // collected, so that a caller can build each into its place (the packetizer builds each into
  // its packet). A null unit yields none. The default hands on the views of `PayloadViews`.
  virtual void EachPayloadView(int mtu, const SharedBytes& unit, PayloadViewSink& sink);

  // The views of `EachPayloadView` lent a run at a time instead of kept (see `PayloadRunSink`):
  // a view may borrow `unit` (an empty `Owner`), which saves two reference count changes per
  // view. Payloaders that scan the unit hand out each run as soon as the scan has passed its
  // bytes, so that a caller writing them right away finds them in the cache. A null unit yields
  // none. The default hands on the views of `EachPayloadView`.
  virtual void EachPayloadRun(int mtu, const SharedBytes& unit, PayloadRunSink& sink);
};
using PayloaderPtr = std::shared_ptr<Payloader>;

}  // namespace lumora::rtp
