/*
 * Joins an encoder to a packetizer: a read takes one encoded frame, asks the sampler for its
 * sample count and cuts the frame into RTP packets. Packets, views and views handed to a sink are
 * three ways to read over the same rtpState, so they draw on one stream of frames and end with the
 * same error. The tracks choose the encoder and the sampler, and trackRTPReader adds the
 * packetizer.
 */
#include "lumora/rtpreader.h"

#include <span>
#include <utility>

#include "lumora/codec.h"
#include "lumora/meta.h"
#include "lumora/pkg/io/reader.h"
#include "lumora/rtp/random.h"
#include "lumora/rtp/sequencer.h"
#include "lumora/track.h"

namespace lumora {

namespace {

// The closures made in newRTPReadCloser share this through a shared_ptr, so it lives until the
// last of them is gone.
struct rtpState {
  codec::ReadCloserPtr encoder;
  rtp::PacketizerPtr packetizer;
  samplerFunc sample;
  std::function<void(Error)> onError;
  Error failed;  // the error that ended the reader
  bool closed = false;
};

// The next encoded frame, or the error that ends the reader (then `err` is set and the encoder
// closed and reported once).
codec::ReadResult readFrame(rtpState& s) {
  // A stored error is returned again on later reads without touching the encoder, and it takes
  // precedence over the end-of-stream result of a closed reader.
  if (s.failed) return {{}, NoRelease, s.failed};
  if (s.closed) return {{}, NoRelease, io::ErrEOF};
  codec::ReadResult unit = s.encoder->Read();
  if (unit.err) {
    // Stored before the callback runs, so a read made from within onError gets this error instead
    // of reading the encoder again.
    s.failed = unit.err;
    (void)s.encoder->Close();
    if (s.onError) s.onError(unit.err);
  }
  return unit;
}

RTPReadResult readRTP(rtpState& s) {
  codec::ReadResult unit = readFrame(s);
  if (unit.err) return {{}, NoRelease, std::move(unit.err)};
  // Asked once for each frame that was read, and not at all when the read failed.
  const uint32_t samples = s.sample();
  std::vector<rtp::Packet> packets =
      s.packetizer->Packetize(std::span<const uint8_t>(unit.value), samples);
  // The packetizer sees the frame through a span over unit.value, so the release has to wait until
  // Packetize has returned.
  if (unit.release) unit.release();
  return {std::move(packets), NoRelease, {}};
}

// An encoded frame that its packets' views share: released when the last view lets go.
struct sharedFrame {
  std::vector<uint8_t> bytes;
  Release release;
  sharedFrame(std::vector<uint8_t> b, Release r) : bytes(std::move(b)), release(std::move(r)) {}
  // Without copies, the release runs once per frame; it runs in the destructor's body, while
  // `bytes` still exists.
  sharedFrame(const sharedFrame&) = delete;
  sharedFrame& operator=(const sharedFrame&) = delete;
  ~sharedFrame() {
    if (release) release();
  }
};

// The next frame as bytes that views share, with its count, or the error that ends the reader.
struct sharedUnit {
  rtp::SharedBytes bytes;
  uint32_t samples = 0;
  Error err;
};

sharedUnit readShared(rtpState& s) {
  codec::ReadResult unit = readFrame(s);
  if (unit.err) return {nullptr, 0, std::move(unit.err)};
  const uint32_t samples = s.sample();
  // The frame's bytes move into the owner; the views point into them (aliasing constructor).
  auto frame = std::make_shared<sharedFrame>(std::move(unit.value), std::move(unit.release));
  // This pointer shares the count of `frame` but addresses only its bytes, so dropping the last
  // copy destroys the whole sharedFrame and runs its release.
  rtp::SharedBytes bytes(frame, &frame->bytes);
  return {std::move(bytes), samples, {}};
}

RTPViewReadResult readRTPViews(rtpState& s) {
  sharedUnit u = readShared(s);
  if (u.err) return {{}, NoRelease, std::move(u.err)};
  // The reference is moved on rather than kept, so the reader itself does not hold the frame after
  // the call; the views' owners do, which is why the result carries NoRelease.
  return {s.packetizer->PacketizeViews(std::move(u.bytes), u.samples), NoRelease, {}};
}

Error readRTPEach(rtpState& s, rtp::PacketViewSink& sink) {
  sharedUnit u = readShared(s);
  if (u.err) return u.err;
  // `u` keeps its reference until this function returns, so the frame's bytes stay valid for the
  // whole time the sink is being called.
  s.packetizer->EachPacketView(u.bytes, u.samples, sink);
  return {};
}

// The RTP reader of a track over the encoder that the selector built.
Expected<RTPReadCloserPtr> trackRTPReader(const baseTrackPtr& track, SelectedCodec selected,
                                          samplerFunc sample, int mtu) {
  const codec::RTPCodec& c = *selected.codec;
  // The encoder is already built at this point, so giving up here has to close it.
  if (c.Payloader == nullptr) {
    (void)selected.encoder->Close();
    return Unexpected(Errorf("codec {} has no RTP payloader", c.Name));
  }
  // Every reader gets a packetizer and a sequencer of its own, so two readers of one track number
  // their packets independently.
  rtp::PacketizerPtr packetizer = rtp::NewPacketizer(
      mtu, c.PayloadType, rtp::RandomUint32(), c.Payloader, rtp::NewRandomSequencer(), c.ClockRate);
  return newRTPReadCloser(std::move(selected.encoder), std::move(packetizer), std::move(sample),
                          [track](Error e) { track->onError(std::move(e)); });
}

}  // namespace

RTPReadCloserPtr newRTPReadCloser(codec::ReadCloserPtr encoder, rtp::PacketizerPtr packetizer,
                                  samplerFunc sample, std::function<void(Error)> onError) {
  auto s = std::make_shared<rtpState>();
  s->encoder = std::move(encoder);
  s->packetizer = std::move(packetizer);
  s->sample = std::move(sample);
  s->onError = std::move(onError);
  return std::make_shared<rtpReadCloserImpl>(
      [s] { return readRTP(*s); },
      [s] {
        // Set before the encoder closes, so later reads report the end of the stream even if Close
        // returns an error.
        s->closed = true;
        return s->encoder->Close();
      },
      [s] { return readRTPViews(*s); },
      [s](rtp::PacketViewSink& sink) { return readRTPEach(*s, sink); });
}

// Works for a reader that offers only Read, since ReadViews is built on it; the views are released
// once the sink has seen them all.
Error RTPReadCloser::ReadEach(rtp::PacketViewSink& sink) {
  RTPViewReadResult r = ReadViews();
  if (r.err) return r.err;
  for (const rtp::PacketView& p : r.value) sink(p);
  r.release();
  return {};
}

RTPViewReadResult RTPReadCloser::ReadViews() {
  RTPReadResult r = Read();
  if (r.err) return {{}, NoRelease, std::move(r.err)};
  r.release();
  // The packets move into one shared vector that owns the payload bytes of all the views, so
  // keeping a single view keeps the whole batch.
  auto packets = std::make_shared<const std::vector<rtp::Packet>>(std::move(r.value));
  std::vector<rtp::PacketView> views;
  views.reserve(packets->size());
  for (const rtp::Packet& p : *packets) {
    rtp::PacketView& v = views.emplace_back();
    // Copies just the header part of the packet; the payload is set below as a view into the
    // shared vector.
    static_cast<rtp::Header&>(v) = p;
    v.Payload.Body = p.Payload;
    v.Payload.Owner = packets;
  }
  return {std::move(views), NoRelease, {}};
}

Expected<RTPReadCloserPtr> VideoTrack::NewRTPReader(const std::string& codecName, int mtu) {
  SelectedCodec selected = encoderFor(codecName);
  if (selected.err) return Unexpected(std::move(selected.err));
  // Made before the call below, which moves `selected` away.
  samplerFunc sample = newVideoSampler(selected.codec->ClockRate);
  return trackRTPReader(base_, std::move(selected), std::move(sample), mtu);
}

Expected<RTPReadCloserPtr> AudioTrack::NewRTPReader(const std::string& codecName, int mtu) {
  // Passed to encoderFor to be filled in; its audio latency then goes into the unit duration that
  // the sampler is built with.
  prop::Media detected;
  SelectedCodec selected = encoderFor(codecName, &detected);
  if (selected.err) return Unexpected(std::move(selected.err));
  // One chunk per unit, unless the encoder frames its input itself.
  samplerFunc sample = newAudioSampler(
      selected.codec->ClockRate, codec::UnitDurationOr(selected.encoder, detected.Audio.Latency));
  return trackRTPReader(base_, std::move(selected), std::move(sample), mtu);
}

}  // namespace lumora
