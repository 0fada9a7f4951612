/*
 * Opens a driver, turns it into a video or audio track and builds encoded byte streams over that
 * track. The device's reader is wrapped so that its errors reach the shared base track, then
 * handed to a broadcaster, from which encoders take their frames. Errors of device reads and of
 * encoder reads meet in baseTrack::onError, which records them and runs the end handler through
 * runEnd. Streams and reader wrappers hold the base track by shared reference, so it outlives the
 * track object while any of them is in use.
 */
#include "lumora/track.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "lumora/base/panic.h"
#include "lumora/ioreader.h"
#include "lumora/meta.h"
#include "lumora/pkg/io/audio/buffer.h"

namespace lumora {

namespace {

class driverSourceImpl final : public Source {
 public:
  explicit driverSourceImpl(driver::DriverPtr d) : d_(std::move(d)) {}
  Error Close() override { return d_->Close(); }
  std::string ID() const override { return d_->ID(); }

 private:
  const driver::DriverPtr d_;
};

// What one encoded byte stream keeps between reads.
struct encodedState {
  codec::ReadCloserPtr encoder;
  baseTrackPtr track;
  std::vector<uint8_t> frame;   // the current encoded unit
  // At the start offset and size are both 0, which counts as used up, so the first read fetches a
  // unit.
  size_t offset = 0;            // frame[offset:] is the unread rest
  Release release = NoRelease;  // of the current unit
  Error failed;                 // the error that ended the stream
  bool closed = false;
};

// The stored failure is tested before the closed flag, so a stream that failed goes on returning
// its own error after Close. An empty unit gives a read of 0 bytes without an error, and the next
// read fetches again.
base::IOResult readEncoded(encodedState& s, std::span<uint8_t> b) {
  if (s.failed) return {0, s.failed};
  if (s.closed) return {0, base::ErrEOF};
  if (s.offset == s.frame.size()) {
    // The old unit is given back before the encoder is asked for another. Swapping in NoRelease
    // first means that a failed fetch leaves no spent release function behind to be run twice.
    Release done = std::exchange(s.release, NoRelease);
    done();
    codec::ReadResult unit = s.encoder->Read();
    if (unit.err) {
      s.frame.clear();
      s.offset = 0;
      // The error is stored and the encoder closed before the track is told, because onError may
      // run the end handler on this thread; a read of the stream from there then gets the stored
      // error.
      s.failed = unit.err;
      (void)s.encoder->Close();
      s.track->onError(unit.err);
      return {0, std::move(unit.err)};
    }
    s.frame = std::move(unit.value);
    s.offset = 0;
    s.release = unit.release ? std::move(unit.release) : Release(NoRelease);
  }
  // A unit of 5000 bytes read into 1500-byte buffers comes out as 1500, 1500, 1500 and 500 bytes;
  // the last read stops at the unit's end even though the buffer has room.
  const size_t n = std::min(s.frame.size() - s.offset, b.size());
  // With nothing to copy, either pointer may be null, which memcpy does not allow even for a
  // length of 0.
  if (n > 0) std::memcpy(b.data(), s.frame.data() + s.offset, n);
  s.offset += n;
  return {n, {}};
}

// The seconds of `d` as whole seconds plus the rest in nanoseconds over 1e9.
double Seconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

SourcePtr driverSource(driver::DriverPtr d) {
  return std::make_shared<driverSourceImpl>(std::move(d));
}

baseTrack::baseTrack(SourcePtr source, MediaDeviceType kind, CodecSelectorPtr selector)
    : source(std::move(source)), kind(kind), selector(std::move(selector)) {}

baseTrackPtr newBaseTrack(SourcePtr source, MediaDeviceType kind, CodecSelectorPtr selector) {
  return std::make_shared<baseTrack>(std::move(source), kind, std::move(selector));
}

Error baseTrack::Close() { return source->Close(); }

std::string baseTrack::ID() const { return source->ID(); }

void baseTrack::OnEnded(EndedHandler handler) {
  Error recorded;
  {
    // The handler is stored and the error read under one lock, so a report made at the same time
    // either is seen here or sees the new handler. If both sides go on to run it, endOnce lets one
    // through.
    std::lock_guard lock(mu);
    onErrorHandler = handler;
    recorded = err;
  }
  if (recorded && handler) runEnd(handler, recorded);
}

void baseTrack::onError(Error e) {
  if (!e) return;
  EndedHandler handler;
  {
    std::lock_guard lock(mu);
    err = e;
    // The handler is copied so that it can run after the lock is released; it may then call
    // OnEnded or onError itself, which take the same mutex.
    handler = onErrorHandler;
  }
  if (handler) runEnd(handler, e);
}

// Both OnEnded and onError end up here, so one flag covers a handler run late and one run on a
// report. A second thread waits in call_once until the first run is over.
void baseTrack::runEnd(const EndedHandler& handler, const Error& e) {
  // A handler that reports an error or registers a handler itself would otherwise wait for its
  // own run to finish.
  if (endRunner.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
  std::call_once(endOnce, [&] {
    endRunner.store(std::this_thread::get_id(), std::memory_order_release);
    // Clears the runner also when the handler throws. In that case call_once leaves the flag
    // unset, and a stale thread id would make a later report from this thread return without
    // running the handler.
    struct Reset {
      std::atomic<std::thread::id>& runner;
      ~Reset() { runner.store(std::thread::id(), std::memory_order_release); }
    } reset{endRunner};
    handler(e);
  });
}

EncodedReaderPtr newEncodedReader(baseTrackPtr track, codec::ReadCloserPtr encoder) {
  // Both functions below share this state, which keeps the encoder and the base track alive as
  // long as the stream exists.
  auto state = std::make_shared<encodedState>();
  state->encoder = std::move(encoder);
  state->track = std::move(track);
  return std::make_shared<encodedReadCloserImpl>(
      [state](std::span<uint8_t> b) { return readEncoded(*state, b); },
      [state] {
        // Set before the encoder is closed, so later reads stay away from the encoder even if its
        // Close returns an error.
        state->closed = true;
        return state->encoder->Close();
      });
}

VideoTrack::VideoTrack(baseTrackPtr base, video::BroadcasterPtr broadcaster, float frameRate)
    : base_(std::move(base)), broadcaster_(std::move(broadcaster)), frameRate_(frameRate) {}

// Without a selector this fails before it takes a reader or detects anything. The detected
// properties are written out before the encoder is built, so they are set even when the selector
// then fails.
SelectedCodec VideoTrack::encoderFor(const std::string& codecName, prop::Media* detected) const {
  const CodecSelectorPtr& selector = base_->codecSelector();
  if (selector == nullptr) return SelectedCodec{nullptr, nullptr, errNoCodecSelector};
  video::ReaderPtr reader = broadcaster_->NewReader(false);
  DetectedProp current = detectCurrentVideoProp(*broadcaster_);
  if (current.err) return SelectedCodec{nullptr, nullptr, std::move(current.err)};
  // One frame measures no rate; the source's known rate spares the encoder measuring it.
  if (!(current.media.Video.FrameRate > 0) && frameRate_ > 0) {
    // The negated comparison above also lets a NaN rate be replaced.
    current.media.Video.FrameRate = frameRate_;
  }
  if (detected != nullptr) *detected = current.media;
  return selector->selectVideoCodecByNames(std::move(reader), current.media, {codecName});
}

Expected<EncodedReaderPtr> VideoTrack::NewEncodedReader(const std::string& codecName) {
  SelectedCodec selected = encoderFor(codecName);
  if (selected.err) return Unexpected(std::move(selected.err));
  return newEncodedReader(base_, std::move(selected.encoder));
}

void VideoTrack::Transform(std::vector<video::TransformFunc> fns) {
  // Calling Transform with f and g, then again with h, leaves h around g around f around the
  // device's reader. The source is fetched and replaced in two steps, so of two calls running at
  // once one could lose its transforms.
  video::ReaderPtr wrapped = video::Merge(std::move(fns))(broadcaster_->Source());
  (void)broadcaster_->ReplaceSource(std::move(wrapped));
}

AudioTrack::AudioTrack(baseTrackPtr base, audio::BroadcasterPtr broadcaster)
    : base_(std::move(base)), broadcaster_(std::move(broadcaster)) {}

SelectedCodec AudioTrack::encoderFor(const std::string& codecName, prop::Media* detected) const {
  const CodecSelectorPtr& selector = base_->codecSelector();
  if (selector == nullptr) return SelectedCodec{nullptr, nullptr, errNoCodecSelector};
  audio::ReaderPtr reader = broadcaster_->NewReader(false);
  DetectedProp current = detectCurrentAudioProp(*broadcaster_);
  if (current.err) return SelectedCodec{nullptr, nullptr, std::move(current.err)};
  if (detected != nullptr) *detected = current.media;
  return selector->selectAudioCodecByNames(std::move(reader), current.media, {codecName});
}

Expected<EncodedReaderPtr> AudioTrack::NewEncodedReader(const std::string& codecName) {
  SelectedCodec selected = encoderFor(codecName);
  if (selected.err) return Unexpected(std::move(selected.err));
  return newEncodedReader(base_, std::move(selected.encoder));
}

std::shared_ptr<VideoTrack> newVideoTrackFromReader(SourcePtr source, video::ReaderPtr reader,
                                                    CodecSelectorPtr selector, float frameRate) {
  baseTrackPtr base = newBaseTrack(std::move(source), VideoInput, std::move(selector));
  // The wrapper sits below the broadcaster and any transforms, so it reports just what the
  // device's reader returns, on the thread that happened to read. It holds the base track, which
  // holds no reader, so no reference cycle arises.
  video::ReaderPtr reporting = video::NewReaderFunc([base, reader = std::move(reader)] {
    video::ReadResult r = reader->Read();
    if (r.err) base->onError(r.err);
    return video::ReadResult{std::move(r.value), NoRelease, std::move(r.err)};
  });
  return std::make_shared<VideoTrack>(base, video::NewBroadcaster(std::move(reporting)), frameRate);
}

std::shared_ptr<AudioTrack> newAudioTrackFromReader(SourcePtr source, audio::ReaderPtr reader,
                                                    CodecSelectorPtr selector) {
  baseTrackPtr base = newBaseTrack(std::move(source), AudioInput, std::move(selector));
  audio::ReaderPtr reporting = audio::NewReaderFunc([base, reader = std::move(reader)] {
    audio::ReadResult r = reader->Read();
    if (r.err) base->onError(r.err);
    return audio::ReadResult{std::move(r.value), NoRelease, std::move(r.err)};
  });
  return std::make_shared<AudioTrack>(base, audio::NewBroadcaster(std::move(reporting)));
}

Expected<TrackPtr> newVideoTrackFromDriver(driver::DriverPtr d,
                                           std::shared_ptr<driver::VideoRecorder> recorder,
                                           const MediaTrackConstraints& constraints,
                                           CodecSelectorPtr selector) {
  Expected<video::ReaderPtr> reader = recorder->VideoRecord(constraints.selectedMedia);
  if (!reader) return Unexpected(reader.error());
  float rate = constraints.selectedMedia.Video.FrameRate;
  // The device may grant another rate than the one selected: with 30 selected and 25 granted, the
  // track declares 25. A granted rate of 0 or less keeps the selected one. This must look at the
  // reader before it is moved into the track below.
  if (const auto* r = dynamic_cast<const driver::FrameRateReporter*>(reader->get())) {
    if (r->GrantedFrameRate() > 0) rate = r->GrantedFrameRate();
  }
  return TrackPtr(newVideoTrackFromReader(driverSource(std::move(d)), std::move(*reader),
                                          std::move(selector), rate));
}

Expected<TrackPtr> newAudioTrackFromDriver(driver::DriverPtr d,
                                           std::shared_ptr<driver::AudioRecorder> recorder,
                                           const MediaTrackConstraints& constraints,
                                           CodecSelectorPtr selector) {
  const prop::Audio& a = constraints.selectedMedia.Audio;
  const double samples = Seconds(a.Latency) * static_cast<double>(a.SampleRate);
  // 2^63 is exact as a double; anything at or beyond it has no 64-bit count.
  constexpr double limit = 9223372036854775808.0;
  // Converting a double outside the 64-bit range to an integer is undefined, so the check comes
  // before the cast, and before recording starts. The driver arrives open and no track will take
  // it over, so it is closed here.
  if (!(samples > -limit && samples < limit)) {
    (void)d->Close();
    return Unexpected(Errorf("audio chunk size out of range: latency {}ns at {} Hz",
                             a.Latency.count(), a.SampleRate));
  }
  // 20 ms at 48000 Hz gives 960 samples; 21,333,333 ns gives 1023.99998, cut to 1023.
  const auto n = static_cast<int64_t>(samples);  // truncated toward zero
  Expected<audio::ReaderPtr> reader = recorder->AudioRecord(constraints.selectedMedia);
  if (!reader) return Unexpected(reader.error());
  // The chunking lies below the error-reporting wrapper, so errors passed up through it reach the
  // track too.
  audio::ReaderPtr chunked = audio::NewBuffer(n)(std::move(*reader));
  return TrackPtr(
      newAudioTrackFromReader(driverSource(std::move(d)), std::move(chunked), std::move(selector)));
}

Expected<TrackPtr> newTrackFromDriver(driver::DriverPtr d, const MediaTrackConstraints& constraints,
                                      CodecSelectorPtr selector) {
  if (Error err = d->Open(); err) return Unexpected(std::move(err));
  // Video is tried first, so a driver that serves as both becomes a video track. The driver is
  // moved from only inside a branch that returns, so it is still valid for the audio test.
  if (auto recorder = driver::AsVideoRecorder(d)) {
    return newVideoTrackFromDriver(std::move(d), std::move(recorder), constraints,
                                   std::move(selector));
  }
  if (auto recorder = driver::AsAudioRecorder(d)) {
    return newAudioTrackFromDriver(std::move(d), std::move(recorder), constraints,
                                   std::move(selector));
  }
  // Panic does not return, which is why no value follows.
  Panic(errInvalidDriverType.message());
}

}  // namespace lumora
