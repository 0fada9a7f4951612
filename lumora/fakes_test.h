// Fake devices and encoders for the tests of the capture front end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/base/stream.h"
#include "lumora/internal/logging/logging.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/pkg/driver/driver.h"
#include "lumora/pkg/driver/manager.h"
#include "lumora/pkg/image/ycbcr.h"
#include "lumora/pkg/io/audio/audio.h"
#include "lumora/pkg/io/video/video.h"
#include "lumora/pkg/prop/media.h"
#include "lumora/pkg/wave/audio.h"

namespace lumora::fakes {

LUMORA_SENTINEL(errFakeDeviceClosed, "fake device closed");

// Registers `a` in `m` and returns the driver made for it.
inline driver::DriverPtr AddDriver(driver::Manager& m, std::shared_ptr<driver::Adapter> a,
                                   driver::Info info) {
  std::vector<driver::DriverPtr> before = m.Query(nullptr);
  EXPECT_FALSE(m.Register(std::move(a), std::move(info)));
  for (driver::DriverPtr& d : m.Query(nullptr)) {
    if (std::find(before.begin(), before.end(), d) == before.end()) return d;
  }
  ADD_FAILURE() << "adapter not registered";
  return nullptr;
}

inline prop::Media VideoSetting(int64_t w, int64_t h, frame::Format f = "I420") {
  prop::Media m;
  m.Video = {w, h, 0, std::move(f)};
  return m;
}

inline prop::Media AudioSetting(int64_t rate, std::chrono::nanoseconds latency,
                                int64_t channels = 2) {
  prop::Media m;
  m.Audio.ChannelCount = channels;
  m.Audio.SampleRate = rate;
  m.Audio.Latency = latency;
  m.Audio.IsInterleaved = true;
  return m;
}

// A camera whose frames are fresh 4:2:0 images of the recorded size, remembered in `frames` in
// the order made. Once closed, its reader fails with errFakeDeviceClosed. `fail` may turn frame n
// (counted from 0) into an error instead.
class FakeCamera final : public driver::Adapter,
                         public driver::VideoRecorder,
                         public std::enable_shared_from_this<FakeCamera> {
 public:
  explicit FakeCamera(std::vector<prop::Media> props) : props_(std::move(props)) {}

  Error Open() override {
    ++opens;
    return open_err;
  }
  Error Close() override {
    ++closes;
    closed = true;
    return {};
  }
  std::vector<prop::Media> Properties() override { return props_; }
  Expected<video::ReaderPtr> VideoRecord(prop::Media p) override {
    ++records;
    recorded = p;
    if (record_err) return Unexpected(record_err);
    closed = false;
    std::shared_ptr<FakeCamera> self = shared_from_this();
    return video::NewReaderFunc([self, p] { return self->Next(p); });
  }

  std::vector<video::ImagePtr> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

  Error open_err, record_err;
  std::function<Error(int)> fail;
  std::atomic<int> opens{0}, closes{0}, records{0};
  std::atomic<bool> closed{true};
  prop::Media recorded;

 private:
  video::ReadResult Next(const prop::Media& p) {
    if (closed) return {nullptr, NoRelease, errFakeDeviceClosed};
    std::lock_guard lock(mu_);
    const int n = static_cast<int>(frames_.size()) + failures_;
    if (fail) {
      if (Error err = fail(n); err) {
        ++failures_;
        return {nullptr, NoRelease, err};
      }
    }
    video::ImagePtr img = image::NewYCbCr(
        image::Rect(0, 0, static_cast<int>(p.Video.Width), static_cast<int>(p.Video.Height)),
        image::YCbCrSubsampleRatio::k420);
    frames_.push_back(img);
    // A release that must never be called: the track drops the device's release functions.
    return {img, [] { ADD_FAILURE() << "device release called"; }, {}};
  }

  std::vector<prop::Media> props_;
  std::mutex mu_;
  std::vector<video::ImagePtr> frames_;
  int failures_ = 0;
};

// A microphone whose chunks are interleaved 16-bit blocks of `chunk_len` samples per channel at
// the recorded rate and channel count. Once closed, its reader fails with errFakeDeviceClosed.
class FakeMicrophone final : public driver::Adapter,
                             public driver::AudioRecorder,
                             public std::enable_shared_from_this<FakeMicrophone> {
 public:
  explicit FakeMicrophone(std::vector<prop::Media> props, int64_t chunk_len = 480)
      : props_(std::move(props)), chunk_len_(chunk_len) {}

  Error Open() override {
    ++opens;
    return open_err;
  }
  Error Close() override {
    ++closes;
    closed = true;
    return {};
  }
  std::vector<prop::Media> Properties() override { return props_; }
  Expected<audio::ReaderPtr> AudioRecord(prop::Media p) override {
    ++records;
    recorded = p;
    if (record_err) return Unexpected(record_err);
    closed = false;
    std::shared_ptr<FakeMicrophone> self = shared_from_this();
    return audio::NewReaderFunc([self, p]() -> audio::ReadResult {
      if (self->closed) return {nullptr, NoRelease, errFakeDeviceClosed};
      auto chunk = std::make_shared<wave::Int16Interleaved>();
      chunk->Size = {self->chunk_len_, p.Audio.ChannelCount, p.Audio.SampleRate};
      chunk->Data.assign(static_cast<size_t>(self->chunk_len_ * p.Audio.ChannelCount), 0);
      return {chunk, NoRelease, {}};
    });
  }

  Error open_err, record_err;
  std::atomic<int> opens{0}, closes{0}, records{0};
  std::atomic<bool> closed{true};
  prop::Media recorded;

 private:
  std::vector<prop::Media> props_;
  int64_t chunk_len_;
};

// An encoder that hands out the scripted `units` in order, then fails with `end`. With a
// `source`, each Read first pulls one frame from it (remembered in `seen`) and fails with the
// source's error. Counts its reads, closes and the releases of its units.
class FakeEncoder final : public codec::ReadCloser {
 public:
  Error Close() override {
    ++closes;
    return close_err;
  }
  Error ForceKeyFrame() override { return {}; }
  codec::ReadResult Read() override {
    ++reads;
    if (source) {
      video::ReadResult f = source->Read();
      if (f.err) return {{}, NoRelease, f.err};
      seen.push_back(f.value);
    }
    if (units.empty()) return {{}, NoRelease, end};
    std::vector<uint8_t> unit = std::move(units.front());
    units.pop_front();
    return {std::move(unit), [this] { ++releases; }, {}};
  }
  Error SetBitRate(int64_t) override { return {}; }

  std::deque<std::vector<uint8_t>> units;
  Error end = base::ErrEOF;
  Error close_err;
  video::ReaderPtr source;
  std::vector<video::ImagePtr> seen;
  int reads = 0, closes = 0, releases = 0;
};

// `n` bytes counting up from `first` (mod 256).
inline std::vector<uint8_t> Bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

inline codec::RTPCodecPtr Descriptor(std::string name, uint8_t payload_type) {
  webrtc::RTPCodec rec;
  rec.Name = std::move(name);
  rec.PayloadType = payload_type;
  return std::make_shared<const codec::RTPCodec>(std::move(rec));
}

// A builder of codec `name` that fails with `err`, or else returns a FakeEncoder prepared by
// `prepare`. Remembers what each build got. Its descriptor carries `payload_type`.
template <typename Base, typename ReaderPtr>
class FakeBuilderOf : public Base {
 public:
  explicit FakeBuilderOf(std::string name, Error err = {}, uint8_t payload_type = 0)
      : name_(std::move(name)), err_(std::move(err)), payload_type_(payload_type) {}

  codec::RTPCodecPtr RTPCodec() const override { return Descriptor(name_, payload_type_); }

  Expected<codec::ReadCloserPtr> Build(ReaderPtr reader, const prop::Media& media) const {
    ++builds;
    readers.push_back(reader);
    this->media = media;
    if (err_) return Unexpected(err_);
    auto enc = std::make_shared<FakeEncoder>();
    if (prepare) prepare(*enc, reader);
    encoders.push_back(enc);
    return codec::ReadCloserPtr(enc);
  }

  // The encoder of build i (counting successful builds), while its owner keeps it.
  std::shared_ptr<FakeEncoder> Encoder(size_t i) const {
    return i < encoders.size() ? encoders[i].lock() : nullptr;
  }

  std::function<void(FakeEncoder&, const ReaderPtr&)> prepare;
  mutable int builds = 0;
  // Weak: an encoder refers to the track through its reader, and the track to this builder.
  mutable std::vector<std::weak_ptr<typename ReaderPtr::element_type>> readers;
  mutable prop::Media media;
  mutable std::vector<std::weak_ptr<FakeEncoder>> encoders;

 private:
  std::string name_;
  Error err_;
  uint8_t payload_type_;
};

class FakeVideoBuilder final : public FakeBuilderOf<codec::VideoEncoderBuilder, video::ReaderPtr> {
 public:
  using FakeBuilderOf::FakeBuilderOf;
  Expected<codec::ReadCloserPtr> BuildVideoEncoder(video::ReaderPtr r,
                                                   const prop::Media& m) const override {
    return Build(std::move(r), m);
  }
};

class FakeAudioBuilder final : public FakeBuilderOf<codec::AudioEncoderBuilder, audio::ReaderPtr> {
 public:
  using FakeBuilderOf::FakeBuilderOf;
  Expected<codec::ReadCloserPtr> BuildAudioEncoder(audio::ReaderPtr r,
                                                   const prop::Media& m) const override {
    return Build(std::move(r), m);
  }
};

// Collects what is written to it.
class ByteSink final : public base::ByteWriter {
 public:
  base::IOResult Write(std::span<const uint8_t> buf) override {
    bytes.insert(bytes.end(), buf.begin(), buf.end());
    return {buf.size(), {}};
  }
  std::vector<uint8_t> bytes;
};

// A logger that writes nothing anywhere.
inline const logging::Logger& QuietLogger() {
  static const logging::Logger* const log = [] {
    auto sink = std::make_shared<ByteSink>();
    return new logging::Logger("lumora", logging::LogLevelDisabled, {sink, sink, nullptr});
  }();
  return *log;
}

}  // namespace lumora::fakes
