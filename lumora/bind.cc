// Binding a track to a WebRTC peer connection: one feeding thread per binding.
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "lumora/codec.h"
#include "lumora/meta.h"
#include "lumora/rtp/random.h"
#include "lumora/track.h"

namespace lumora {

namespace {

LUMORA_SENTINEL(errNoPeerConnection, "no peer connection to bind to");

// Writes every encoded frame to `out`, passing its receiver's key-frame and bit-rate requests on
// to the encoder, until a stop request, an encoder error or a write error.
// A stop request is a done-queue in `stop`, or `stop` closed by an unbind that cannot wait.
// Whatever ends it, the encoder and `stop` are closed before the error reaches the track.
void feed(codec::ReadCloserPtr encoder, std::shared_ptr<baseTrack::stopQueue> stop,
          baseTrackPtr track, samplerFunc sample, webrtc::TrackPtr out) {
  std::shared_ptr<baseTrack::doneQueue> done;
  Error failure;
  for (;;) {
    if (std::optional<std::shared_ptr<baseTrack::doneQueue>> d = stop->TryReceive()) {
      done = std::move(*d);
      break;
    }
    if (stop->closed()) break;
    // A receiver that lost the picture (or just joined) gets a key frame as the next unit.
    if (out->TakeKeyFrameRequest()) (void)encoder->ForceKeyFrame();
    // A receiver whose path carries more or less than before: the encoder follows.
    if (std::optional<int64_t> rate = out->TakeBitRateRequest()) (void)encoder->SetBitRate(*rate);
    codec::ReadResult unit = encoder->Read();
    if (unit.err) {
      failure = std::move(unit.err);
      break;
    }
    const uint32_t samples = sample();
    Error err = out->WriteSample({std::move(unit.value), samples});
    if (unit.release) unit.release();
    if (err) {
      failure = std::move(err);
      break;
    }
  }
  (void)encoder->Close();
  stop->Close();
  if (failure) track->onError(std::move(failure));
  if (done) done->Close();
}

}  // namespace

Expected<webrtc::TrackPtr> baseTrack::bind(webrtc::PeerConnectionPtr pc,
                                           codec::ReadCloserPtr encodedReader,
                                           codec::RTPCodecPtr selectedCodec, samplerFunc sample) {
  std::lock_guard lock(mu);
  Expected<webrtc::TrackPtr> out = pc->NewTrack(selectedCodec->PayloadType, rtp::RandomUint32(),
                                                source->ID(), selectedCodec->MimeType);
  if (!out) {
    (void)encodedReader->Close();
    return Unexpected(out.error());
  }
  auto stop = std::make_shared<stopQueue>(0);
  std::thread feeder;
  try {
    feeder = std::thread(feed, encodedReader, stop, shared_from_this(), std::move(sample), *out);
  } catch (const std::system_error& e) {
    (void)encodedReader->Close();
    return Unexpected(Errorf("failed to start the feeding thread: {}", e.what()));
  }
  activePeerConnections[std::move(pc)] = binding{std::move(stop), feeder.get_id()};
  feeder.detach();
  return out;
}

Error baseTrack::unbind(const webrtc::PeerConnectionPtr& pc) {
  binding b;
  {
    std::lock_guard lock(mu);
    auto it = activePeerConnections.find(pc);
    if (it == activePeerConnections.end()) return errNotFoundPeerConnection;
    b = std::move(it->second);
    activePeerConnections.erase(it);
  }
  const std::shared_ptr<stopQueue>& stop = b.stop;
  // The end handler may run inside a frame read that the binding's thread waits for (the
  // broadcaster reads the device for one reader at a time), and the binding's own thread cannot
  // wait for itself: there, only ask.
  const std::thread::id self = std::this_thread::get_id();
  if (self == b.feeder || self == endRunner.load(std::memory_order_acquire)) {
    stop->Close();
    return {};
  }
  // Without `mu`: the thread may need it to report an error before it looks for the request.
  auto done = std::make_shared<doneQueue>(0);
  // A thread that has ended, or ends before taking the request, has closed its queue.
  if (!stop->Send(done)) return {};
  (void)done->Receive();
  return {};
}

Expected<webrtc::TrackPtr> VideoTrack::Bind(webrtc::PeerConnectionPtr pc) {
  if (pc == nullptr) return Unexpected(errNoPeerConnection);
  const CodecSelectorPtr& selector = base_->codecSelector();
  if (selector == nullptr) return Unexpected(errNoCodecSelector);
  video::ReaderPtr reader = broadcaster_->NewReader(false);
  DetectedProp current = detectCurrentVideoProp(*broadcaster_);
  if (current.err) return Unexpected(std::move(current.err));
  SelectedCodec selected = selector->selectVideoCodec(
      std::move(reader), current.media, pc->GetRegisteredRTPCodecs(webrtc::RTPCodecTypeVideo));
  if (selected.err) return Unexpected(std::move(selected.err));
  samplerFunc sample = newVideoSampler(selected.codec->ClockRate);
  return base_->bind(std::move(pc), std::move(selected.encoder), selected.codec, std::move(sample));
}

Expected<webrtc::TrackPtr> AudioTrack::Bind(webrtc::PeerConnectionPtr pc) {
  if (pc == nullptr) return Unexpected(errNoPeerConnection);
  const CodecSelectorPtr& selector = base_->codecSelector();
  if (selector == nullptr) return Unexpected(errNoCodecSelector);
  audio::ReaderPtr reader = broadcaster_->NewReader(false);
  DetectedProp current = detectCurrentAudioProp(*broadcaster_);
  if (current.err) return Unexpected(std::move(current.err));
  SelectedCodec selected = selector->selectAudioCodec(
      std::move(reader), current.media, pc->GetRegisteredRTPCodecs(webrtc::RTPCodecTypeAudio));
  if (selected.err) return Unexpected(std::move(selected.err));
  samplerFunc sample =
      newAudioSampler(selected.codec->ClockRate,
                      codec::UnitDurationOr(selected.encoder, current.media.Audio.Latency));
  return base_->bind(std::move(pc), std::move(selected.encoder), selected.codec, std::move(sample));
}

}  // namespace lumora
