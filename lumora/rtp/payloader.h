// The payloader contract: how one encoded unit becomes the payloads of RTP packets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lumora::rtp {

// An encoded unit whose bytes several payloads view at once.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The bytes of one payload without a copy of the unit: up to two bytes of the payload's own
// (`Head`, e.g. an FU indicator and header) followed by `Body`, a view of bytes that `Owner`
// keeps alive. A view therefore keeps its bytes alive on its own, for as long as it is kept, like
// a payload that owns them.
struct PayloadView {
  std::array<uint8_t, 2> Head{};
  uint8_t HeadSize = 0;
  std::span<const uint8_t> Body;
  std::shared_ptr<const void> Owner;

  [[nodiscard]] size_t size() const { return HeadSize + Body.size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // The last byte; only for a non-empty view.
  [[nodiscard]] uint8_t back() const { return Body.empty() ? Head[HeadSize - 1] : Body.back(); }
  // Writes the size() bytes to `dst`.
  void CopyTo(uint8_t* dst) const;
  // The bytes in a buffer of their own.
  [[nodiscard]] std::vector<uint8_t> Bytes() const;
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
};
using PayloaderPtr = std::shared_ptr<Payloader>;

}  // namespace lumora::rtp
