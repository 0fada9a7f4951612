// RTP output of a track: a pull source of RTP packets, one encoded frame per read.
//
// `Track::NewRTPReader` builds one (track.h). Each `Read` pulls one encoded frame from the
// reader's encoder, on the caller's thread, and cuts it into packets that own their bytes; the
// encoded frame is released before `Read` returns. `ReadViews` does the same without copying the
// frame: its packets view the frame's bytes and keep the frame alive, and the frame is released
// when the last of them is dropped. The reader owns its encoder: `Close` closes it,
// and so does a failed read, whose error is reported to the track once and then returned by every
// later read. One consumer at a time; not synchronised.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/read.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/rtp/packet.h"
#include "lumora/rtp/packetizer.h"
#include "lumora/sampler.h"

namespace lumora {

// `Unbind` of a peer connection that the track is not bound to.
LUMORA_SENTINEL(errNotFoundPeerConnection, "failed to find given peer connection");

// The packets of one encoded frame (none for an empty frame). The release function does nothing:
// the packets are the caller's own.
using RTPReadResult = ReadResult<std::vector<rtp::Packet>>;
// The same packets as views (`rtp::PacketView`), each keeping the frame's bytes alive; the release
// function does nothing. Write each with `MarshalTo` into a send buffer reused for every packet.
using RTPViewReadResult = ReadResult<std::vector<rtp::PacketView>>;

class RTPReadCloser {
 public:
  virtual ~RTPReadCloser() = default;
  virtual Error Close() = 0;
  [[nodiscard]] virtual RTPReadResult Read() = 0;
  // One frame's packets as `Read` gives them, numbered from the same sequence, without a copy of
  // the frame where the reader can avoid it. The default reads with `Read` and views the packets
  // that it returned.
  [[nodiscard]] virtual RTPViewReadResult ReadViews();
  // One frame's packets as `ReadViews` gives them, handed to `sink` one at a time instead of
  // collected (`rtp::Packetizer::EachPacketView`): each lasts for the call only, its payload
  // borrowing the frame, so write it into the send buffer (or copy it with `ToPacket`) there.
  // Returns the read's error, as `Read` does, after handing out nothing. The default hands on the
  // packets of `ReadViews`.
  [[nodiscard]] virtual Error ReadEach(rtp::PacketViewSink& sink);
};
using RTPReadCloserPtr = std::shared_ptr<RTPReadCloser>;

// `Read` calls `readFn` and `Close` calls `closeFn`, results unchanged. Both must be set.
// `ReadViews` calls `viewsFn` when it is set, else views what `readFn` returns; `ReadEach` calls
// `eachFn` when it is set, else hands on what `ReadViews` returns.
class rtpReadCloserImpl final : public RTPReadCloser {
 public:
  using ReadFn = std::function<RTPReadResult()>;
  using CloseFn = std::function<Error()>;
  using ViewsFn = std::function<RTPViewReadResult()>;
  using EachFn = std::function<Error(rtp::PacketViewSink&)>;

  rtpReadCloserImpl(ReadFn readFn, CloseFn closeFn, ViewsFn viewsFn = nullptr,
                    EachFn eachFn = nullptr)
      : readFn(std::move(readFn)),
        closeFn(std::move(closeFn)),
        viewsFn(std::move(viewsFn)),
        eachFn(std::move(eachFn)) {}

  Error Close() override { return closeFn(); }
  [[nodiscard]] RTPReadResult Read() override { return readFn(); }
  [[nodiscard]] RTPViewReadResult ReadViews() override {
    return viewsFn ? viewsFn() : RTPReadCloser::ReadViews();
  }
  [[nodiscard]] Error ReadEach(rtp::PacketViewSink& sink) override {
    return eachFn ? eachFn(sink) : RTPReadCloser::ReadEach(sink);
  }

 private:
  ReadFn readFn;
  CloseFn closeFn;
  ViewsFn viewsFn;
  EachFn eachFn;
};

// The RTP reader over `encoder`, which it takes over: each read takes the count for the frame
// from `sample` and packetizes with `packetizer`. A failed encoder read closes the encoder and is
// passed to `onError` (once). `Close` closes the encoder and returns its result; reads after it
// return `io::ErrEOF` without touching the encoder. `Read`, `ReadViews` and `ReadEach` may be
// mixed: they take frames from the same encoder and numbers from the same packetizer.
[[nodiscard]] RTPReadCloserPtr newRTPReadCloser(codec::ReadCloserPtr encoder,
                                                rtp::PacketizerPtr packetizer, samplerFunc sample,
                                                std::function<void(Error)> onError);

}  // namespace lumora
