// Tracks: one open, recording driver shared by any number of consumers.
//
// A track owns a broadcaster over its driver's reader, so every consumer reads the same frames
// (the driver is read once per frame, on whichever consumer thread asks first). Consumers take
// raw readers from `Broadcaster()`, or encoded output from `NewEncodedReader`, which builds an
// encoder through the request's codec selector. A video track can also be transformed: the
// functions given to `Transform` are stacked between the device and every consumer.
//
// End handling: the first error that reaches the track (a failing device read, a failing encoder
// read; end of stream counts too) runs the handler given to `OnEnded`, once in the life of the
// track, on the thread that reported it and without any lock of the track held. A handler
// registered after an error was recorded runs at once, on the registering thread, with the last
// recorded error.
//
// `Close` closes the driver and nothing else: consumers then see the driver's error on their next
// read. The track has no thread of its own. The registry owns the driver; the track refers to it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/base/queue.h"
#include "lumora/base/stream.h"
#include "lumora/codec.h"
#include "lumora/lumora.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/pkg/driver/driver.h"
#include "lumora/pkg/io/audio/broadcast.h"
#include "lumora/pkg/io/video/broadcast.h"
#include "lumora/rtpreader.h"
#include "lumora/sampler.h"
#include "lumora/webrtc/peer_connection.h"

namespace lumora {

// The kind of a track.
enum MediaDeviceType : int {
  trackTypeDefault = 0,  // no particular kind: a stream query for it matches every track
  VideoInput = 1,
  AudioInput = 2,
  AudioOutput = 3,  // no track has it
};

// What a track records from, seen only as something with an identifier that can be closed.
class Source {
 public:
  virtual ~Source() = default;
  virtual Error Close() = 0;
  [[nodiscard]] virtual std::string ID() const = 0;
};
using SourcePtr = std::shared_ptr<Source>;

// A driver seen as a track's source: `Close` and `ID` are the driver's own.
[[nodiscard]] SourcePtr driverSource(driver::DriverPtr d);

// An encoded byte stream: each `Read` copies bytes of one encoded unit into the caller's buffer
// and never mixes two units; the encoder's end of stream is returned as `base::ErrEOF`.
using EncodedReaderPtr = std::shared_ptr<base::ByteReadCloser>;

// Learns about the error that ended a track.
using EndedHandler = std::function<void(Error)>;

class Track {
 public:
  virtual ~Track() = default;
  // Feeds the track, encoded, into a new WebRTC track of `pc`: the encoder is built for the first
  // codec registered on `pc` for the track's kind that the selector serves, and a thread of the
  // binding writes every encoded frame to the WebRTC track until `Unbind`, an encoder error (end
  // of stream included) or a write error ends it; such errors reach the end handler. Adding the
  // WebRTC track to the session is the caller's business. Binding one connection twice starts a
  // second feed; `Unbind` then stops only the later one. Fails, leaving nothing running, when the
  // track has no selector, the next frame cannot be read, no encoder builds or `NewTrack` fails.
  // The binding's thread is detached: end every binding (`Unbind`, or `Close` the track and let
  // its read fail) before the process exits.
  [[nodiscard]] virtual Expected<webrtc::TrackPtr> Bind(webrtc::PeerConnectionPtr pc) = 0;
  // Closes the driver and returns its result.
  virtual Error Close() = 0;
  // The driver's identifier.
  [[nodiscard]] virtual std::string ID() const = 0;
  [[nodiscard]] virtual MediaDeviceType Kind() const = 0;
  // A byte stream of the track encoded with the codec `codecName`, built by the request's codec
  // selector over the frames from the next one on. Fails when the track has no selector, when the
  // next frame cannot be read (its error, unchanged) or when no encoder builds (the selector's
  // error, unchanged). The stream owns its encoder; close it when done.
  [[nodiscard]] virtual Expected<EncodedReaderPtr> NewEncodedReader(
      const std::string& codecName) = 0;
  // RTP packets of the track encoded with `codecName`, in packets of at most `mtu` bytes: each
  // read encodes one frame (rtpreader.h). Fails as `NewEncodedReader` does, and when the codec has
  // no payloader. The reader owns its encoder; close it when done.
  [[nodiscard]] virtual Expected<RTPReadCloserPtr> NewRTPReader(const std::string& codecName,
                                                                int mtu) = 0;
  // Registers the end handler, replacing any earlier one; null removes it.
  virtual void OnEnded(EndedHandler handler) = 0;
  // Stops the latest binding to `pc` and waits for its thread to finish (at most one encoder read
  // and one write); by then its encoder is closed. A binding that has ended by itself is removed
  // without waiting. Called from the end handler or from the binding's own thread (inside
  // `WriteSample`), it cannot wait: it asks the binding to stop at its next pass and returns.
  // `errNotFoundPeerConnection` when `pc` is not bound.
  virtual Error Unbind(const webrtc::PeerConnectionPtr& pc) = 0;
};
using TrackPtr = std::shared_ptr<Track>;

// The kind of driver that is neither a video nor an audio recorder; never made by the registry.
LUMORA_SENTINEL(errInvalidDriverType, "invalid driver type");
// Encoded output of a track whose request named no codec selector.
LUMORA_SENTINEL(errNoCodecSelector, "track has no codec selector to build encoders with");

// The state that video and audio tracks share, held by the track through a shared reference (the
// readers and encoders of the track refer to it as well). Thread-safe. Made by `newBaseTrack`
// only: a binding's thread shares the track with its owner.
class baseTrack : public std::enable_shared_from_this<baseTrack> {
 public:
  baseTrack(SourcePtr source, MediaDeviceType kind, CodecSelectorPtr selector);
  baseTrack(const baseTrack&) = delete;
  baseTrack& operator=(const baseTrack&) = delete;

  Error Close();
  [[nodiscard]] std::string ID() const;
  [[nodiscard]] MediaDeviceType Kind() const { return kind; }
  void OnEnded(EndedHandler handler);

  // Records `err` (replacing the one recorded before) and runs the end handler with it unless
  // the handler has run already. Two threads reporting at once run the handler once; the second
  // waits until that run has finished. An empty error is ignored. Reports made by the handler
  // itself, on its own thread, are recorded and do not wait for it.
  void onError(Error err);

  // The request's selector; may be null.
  [[nodiscard]] const CodecSelectorPtr& codecSelector() const { return selector; }

  // Makes a WebRTC track on `pc` (the codec's payload type, a random SSRC, the track's ID, the
  // codec's MIME type) and starts the thread that feeds it from `encodedReader`, which this takes
  // over: closed by the thread when it ends, or at once when `NewTrack` fails.
  [[nodiscard]] Expected<webrtc::TrackPtr> bind(webrtc::PeerConnectionPtr pc,
                                                codec::ReadCloserPtr encodedReader,
                                                codec::RTPCodecPtr selectedCodec,
                                                samplerFunc sample);
  // See `Track::Unbind`.
  Error unbind(const webrtc::PeerConnectionPtr& pc);

  // A binding's thread takes a done-queue from its stop-signal queue at the start of a pass,
  // finishes, and closes the done-queue. Both queues hand over without buffering.
  using doneQueue = base::Queue<std::monostate>;
  using stopQueue = base::Queue<std::shared_ptr<doneQueue>>;

 private:
  const SourcePtr source;
  std::mutex mu;  // guards err, onErrorHandler and activePeerConnections; not held while the
                  // handler runs
  Error err;
  EndedHandler onErrorHandler;
  std::once_flag endOnce;
  std::atomic<std::thread::id> endRunner{};  // the thread running the handler, while it runs
  const MediaDeviceType kind;
  const CodecSelectorPtr selector;
  // A binding's stop-signal queue and the thread that feeds it.
  struct binding {
    std::shared_ptr<stopQueue> stop;
    std::thread::id feeder;
  };
  // The latest binding of each connection; an entry stays after its thread ended by itself,
  // until `unbind`.
  std::map<webrtc::PeerConnectionPtr, binding> activePeerConnections;

  void runEnd(const EndedHandler& handler, const Error& err);
};
using baseTrackPtr = std::shared_ptr<baseTrack>;

// A base track with no error and no handler.
[[nodiscard]] baseTrackPtr newBaseTrack(SourcePtr source, MediaDeviceType kind,
                                        CodecSelectorPtr selector);

// The byte stream over `encoder`, which it takes over. A read with nothing pending fetches the
// next encoded unit; a unit longer than the caller's buffer is delivered over several reads. A
// failed encoder read closes the encoder, is reported to `track` (`onError`) and returned; every
// later read returns that same error without touching the encoder. `Close` closes the encoder
// and returns its result; reads after it return `base::ErrEOF`. One consumer at a time.
[[nodiscard]] EncodedReaderPtr newEncodedReader(baseTrackPtr track, codec::ReadCloserPtr encoder);

class VideoTrack final : public Track {
 public:
  // `frameRate`: the rate the source delivers at, 0 when unknown; encoders declare it.
  VideoTrack(baseTrackPtr base, video::BroadcasterPtr broadcaster, float frameRate = 0);

  Error Close() override { return base_->Close(); }
  [[nodiscard]] std::string ID() const override { return base_->ID(); }
  [[nodiscard]] MediaDeviceType Kind() const override { return base_->Kind(); }
  void OnEnded(EndedHandler handler) override { base_->OnEnded(std::move(handler)); }
  [[nodiscard]] Expected<EncodedReaderPtr> NewEncodedReader(const std::string& codecName) override;
  [[nodiscard]] Expected<RTPReadCloserPtr> NewRTPReader(const std::string& codecName,
                                                        int mtu) override;
  [[nodiscard]] Expected<webrtc::TrackPtr> Bind(webrtc::PeerConnectionPtr pc) override;
  Error Unbind(const webrtc::PeerConnectionPtr& pc) override { return base_->unbind(pc); }

  // The broadcaster of the track's frames; take readers of the raw images from it.
  [[nodiscard]] const video::BroadcasterPtr& Broadcaster() const { return broadcaster_; }

  // Wraps the current source of the broadcaster in `fns`, composed with video::Merge (the first
  // lies closest to the device). Calls stack: a later call's transforms lie outside an earlier
  // one's. Applies to every consumer from the next frame on. Errors that a transform produces by
  // itself are not reported to the track by the device side (an encoded reader reports them).
  // Not synchronised with other `Transform` calls.
  void Transform(std::vector<video::TransformFunc> fns);

 private:
  // An encoder for `codecName` from the track's selector, over a broadcaster reader taken before
  // the current properties are detected, so the encoder starts no later than the frame they were
  // detected on. The detected properties go to `detected` when given.
  SelectedCodec encoderFor(const std::string& codecName, prop::Media* detected = nullptr) const;

  const baseTrackPtr base_;
  const video::BroadcasterPtr broadcaster_;
  const float frameRate_;
};

class AudioTrack final : public Track {
 public:
  AudioTrack(baseTrackPtr base, audio::BroadcasterPtr broadcaster);

  Error Close() override { return base_->Close(); }
  [[nodiscard]] std::string ID() const override { return base_->ID(); }
  [[nodiscard]] MediaDeviceType Kind() const override { return base_->Kind(); }
  void OnEnded(EndedHandler handler) override { base_->OnEnded(std::move(handler)); }
  [[nodiscard]] Expected<EncodedReaderPtr> NewEncodedReader(const std::string& codecName) override;
  [[nodiscard]] Expected<RTPReadCloserPtr> NewRTPReader(const std::string& codecName,
                                                        int mtu) override;
  [[nodiscard]] Expected<webrtc::TrackPtr> Bind(webrtc::PeerConnectionPtr pc) override;
  Error Unbind(const webrtc::PeerConnectionPtr& pc) override { return base_->unbind(pc); }

  // The broadcaster of the track's chunks.
  [[nodiscard]] const audio::BroadcasterPtr& Broadcaster() const { return broadcaster_; }

 private:
  // As for VideoTrack.
  SelectedCodec encoderFor(const std::string& codecName, prop::Media* detected = nullptr) const;

  const baseTrackPtr base_;
  const audio::BroadcasterPtr broadcaster_;
};

// Opens `d` and starts it recording `constraints.selectedMedia`: a video track for a video
// recorder, an audio track for an audio recorder. A video track's frame rate is the one the
// device granted (`driver::FrameRateReporter`), else the selected setting's. Errors of opening and
// recording are returned unchanged (a failed record leaves the driver closed). A driver that is
// neither stops the process with "invalid driver type".
[[nodiscard]] Expected<TrackPtr> newTrackFromDriver(driver::DriverPtr d,
                                                    const MediaTrackConstraints& constraints,
                                                    CodecSelectorPtr selector);

[[nodiscard]] Expected<TrackPtr> newVideoTrackFromDriver(
    driver::DriverPtr d, std::shared_ptr<driver::VideoRecorder> recorder,
    const MediaTrackConstraints& constraints, CodecSelectorPtr selector);

// The driver's chunks are re-chunked to the selected latency: latency in seconds × sample rate
// samples, truncated toward zero (0 for a latency of 0). A size beyond the range of a 64-bit
// count is an error: the driver is closed again without recording.
[[nodiscard]] Expected<TrackPtr> newAudioTrackFromDriver(
    driver::DriverPtr d, std::shared_ptr<driver::AudioRecorder> recorder,
    const MediaTrackConstraints& constraints, CodecSelectorPtr selector);

// A track over `reader` (the device's frames or chunks). Read errors of `reader` are reported to
// the track; its release functions are dropped, so a frame stays valid as long as anyone holds it.
// A video track's `frameRate` (0 when unknown) is what its encoders declare.
[[nodiscard]] std::shared_ptr<VideoTrack> newVideoTrackFromReader(SourcePtr source,
                                                                  video::ReaderPtr reader,
                                                                  CodecSelectorPtr selector,
                                                                  float frameRate = 0);
[[nodiscard]] std::shared_ptr<AudioTrack> newAudioTrackFromReader(SourcePtr source,
                                                                  audio::ReaderPtr reader,
                                                                  CodecSelectorPtr selector);

}  // namespace lumora
