/*
 * Turns audio chunks of varying length into Opus packets of one fixed duration.
 * `BuildAudioEncoder` validates the settings, configures a libopus encoder and passes it to an
 * `encoder` object, which owns it until `Close`. `Read` pulls chunks until a whole frame is
 * pending, encodes that frame and then drops it from the queue. The first matching chunk decides
 * whether samples queue as 16-bit or float; later chunks of the other kind are converted. The
 * mutex covers only the libopus handle, so one thread may read while another closes or changes the
 * bit rate.
 */
#include "lumora/pkg/codec/opus/opus.h"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "lumora/pkg/io/reader.h"
#include "lumora/pkg/wave/audio.h"

namespace lumora::opus {
namespace {

using std::chrono::nanoseconds;

// The largest packet libopus makes for any frame duration (its documented bound).
constexpr int kMaxPacket = 4000;

bool validRate(int64_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

// Frame durations Opus codes, in nanoseconds.
bool validDuration(nanoseconds d) {
  // Listed in microseconds because 2.5 ms is not a whole number of milliseconds.
  for (int64_t us : {2500, 5000, 10000, 20000, 40000, 60000}) {
    if (d == std::chrono::microseconds(us)) return true;
  }
  return false;
}

int applicationOf(Application a) {
  switch (a) {
    case Application::Audio:
      return OPUS_APPLICATION_AUDIO;
    case Application::LowDelay:
      return OPUS_APPLICATION_RESTRICTED_LOWDELAY;
    // Shares the final return with values outside the enum, which `Validate` refuses before
    // `BuildAudioEncoder` gets here.
    case Application::VoIP:
      break;
  }
  return OPUS_APPLICATION_VOIP;
}

Error opusError(const char* what, int code) {
  return Errorf("opus: {}: {}", what, opus_strerror(code));
}

// Scales by 32768 and clamps: 0.5 becomes 16384, -1.0 becomes -32768 and 1.0 becomes 32767.
// Clamping has to precede the cast, since converting an out-of-range float to an integer is
// undefined.
int16_t toInt16(float f) {
  const float scaled = std::nearbyint(f * 32768.0f);
  // Written as a negated comparison because NaN fails every ordered comparison and would slip past
  // `scaled <= -32768.0f`.
  if (!(scaled > -32768.0f)) return -32768;  // also NaN
  if (scaled > 32767.0f) return 32767;
  return static_cast<int16_t>(scaled);
}

float toFloat(int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); }

// Samples waiting for a whole frame, interleaved, in the kind of the first chunk.
template <typename T>
struct Pending {
  std::vector<T> values;
  size_t begin = 0;  // values[begin:] wait

  size_t size() const { return values.size() - begin; }
  // Drops `n` values from the front; `n` must not exceed `size()`. Usually only `begin` moves, and
  // the rest is shifted down once more than half the buffer is used up. With 4000 values and
  // frames of 960, two calls move `begin` to 1920; the third reaches 2880, past 2000, so the last
  // 1120 values move to the front.
  void take(size_t n) {
    begin += n;
    if (begin == values.size()) {
      values.clear();
      begin = 0;
    } else if (begin > values.size() / 2) {
      values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(begin));
      begin = 0;
    }
  }
};

class encoder final : public codec::ReadCloser, public codec::FixedDurationEncoder {
 public:
  // Takes ownership of `enc`. The frame size counts the values of all channels: 48000 Hz for 20 ms
  // is 960 samples, times 2 channels is 1920. Multiplying before dividing keeps short frames
  // exact, such as 20 samples for 2.5 ms at 8000 Hz.
  encoder(audio::ReaderPtr reader, OpusEncoder* enc, int64_t rate, int channels,
          nanoseconds duration)
      : reader_(std::move(reader)),
        enc_(enc),
        rate_(rate),
        channels_(channels),
        frameValues_(static_cast<size_t>(rate * duration.count() / 1'000'000'000) *
                     static_cast<size_t>(channels)),
        duration_(duration) {}
  ~encoder() override { (void)Close(); }
  encoder(const encoder&) = delete;
  encoder& operator=(const encoder&) = delete;

  // Clearing the handle makes a repeated call, such as the destructor's, do nothing. A `Read`
  // waiting on its source is not interrupted; it finds the null handle when it next takes the
  // lock.
  Error Close() override {
    std::lock_guard lock(mu_);
    if (enc_ != nullptr) {
      opus_encoder_destroy(enc_);
      enc_ = nullptr;
    }
    return {};
  }

  Error ForceKeyFrame() override { return {}; }

  // The range is checked before the closed state, so a bad rate gets the range error even after
  // `Close`.
  Error SetBitRate(int64_t bitRate) override {
    if (Error err = checkBitRate(bitRate)) return err;
    std::lock_guard lock(mu_);
    if (enc_ == nullptr) return io::ErrEOF;
    const int rc = opus_encoder_ctl(
        enc_, OPUS_SET_BITRATE(bitRate == 0 ? OPUS_AUTO : static_cast<int>(bitRate)));
    return rc == OPUS_OK ? Error() : opusError("set bit rate", rc);
  }

  nanoseconds UnitDuration() const override { return duration_; }

  // The reader is read without the lock, so that `Close` from another thread need not wait for
  // the next chunk; only this consumer touches the pending samples.
  codec::ReadResult Read() override {
    {
      // Checked first so that a closed encoder takes no further chunk from the source.
      std::lock_guard lock(mu_);
      if (enc_ == nullptr) return {{}, NoRelease, io::ErrEOF};
    }
    // For a mono frame of 960 samples, chunks of 333 need three reads at first (999) and leave 39
    // for the next frame. When enough is left over from a long chunk, nothing is read.
    while (pendingSize() < frameValues_) {
      audio::ReadResult r = reader_->Read();
      if (r.err) return {{}, NoRelease, std::move(r.err)};
      // `append` copies the samples, so the chunk can be released straight after. The release
      // precedes the error check so that a refused chunk is given back too.
      Error err = append(r.value.get());
      if (r.release) r.release();
      if (err) return {{}, NoRelease, std::move(err)};
    }
    std::vector<uint8_t> packet(kMaxPacket);
    std::lock_guard lock(mu_);
    // `Close` may have run while the lock was free during the reads.
    if (enc_ == nullptr) return {{}, NoRelease, io::ErrEOF};
    // libopus counts samples per channel, so 1920 stereo values are a frame of 960.
    const int frame = static_cast<int>(frameValues_ / static_cast<size_t>(channels_));
    int n;
    if (float_) {
      n = opus_encode_float(enc_, f32_.values.data() + f32_.begin, frame, packet.data(),
                            kMaxPacket);
      if (n >= 0) f32_.take(frameValues_);
    } else {
      n = opus_encode(enc_, i16_.values.data() + i16_.begin, frame, packet.data(), kMaxPacket);
      if (n >= 0) i16_.take(frameValues_);
    }
    if (n < 0) return {{}, NoRelease, opusError("encode", n)};
    packet.resize(static_cast<size_t>(n));
    return {std::move(packet), NoRelease, {}};
  }

  static Error checkBitRate(int64_t b) {
    if (b != 0 && (b < kMinBitRate || b > kMaxBitRate)) {
      return Errorf(
          "opus: bit rate {} bit/s is out of range ({} to {}, or 0 for the encoder's "
          "choice)",
          b, kMinBitRate, kMaxBitRate);
    }
    return {};
  }

 private:
  size_t pendingSize() const { return float_ ? f32_.size() : i16_.size(); }

  // The type of `v` is known at compile time but the kind of the queue only at run time, hence the
  // two levels of branching; conversion happens only where they differ.
  template <typename T>
  void push(T v) {
    if constexpr (std::is_same_v<T, float>) {
      if (float_) {
        f32_.values.push_back(v);
      } else {
        i16_.values.push_back(toInt16(v));
      }
    } else {
      if (float_) {
        f32_.values.push_back(toFloat(v));
      } else {
        i16_.values.push_back(v);
      }
    }
  }

  template <typename T>
  void appendInterleaved(const std::vector<T>& data, size_t n) {
    if (float_ == std::is_same_v<T, float>) {
      // Both queues exist at run time, but `dst` can bind only to the one holding `T`, so the
      // choice is made at compile time.
      auto& dst = [&]() -> std::vector<T>& {
        if constexpr (std::is_same_v<T, float>) {
          return f32_.values;
        } else {
          return i16_.values;
        }
      }();
      dst.insert(dst.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      return;
    }
    for (size_t k = 0; k < n; ++k) push(data[k]);
  }

  template <typename T>
  Error appendPlanar(const std::vector<std::vector<T>>& data, size_t len) {
    if (data.size() != static_cast<size_t>(channels_)) {
      return NewError("opus: chunk holds fewer channels than it claims");
    }
    // All planes are checked before anything is queued, so a refused chunk leaves no partial
    // samples behind.
    for (const auto& plane : data) {
      if (plane.size() < len) return NewError("opus: chunk holds fewer samples than it claims");
    }
    // Planes {L0, L1} and {R0, R1} are queued as L0, R0, L1, R1.
    for (size_t i = 0; i < len; ++i) {
      for (const auto& plane : data) push(plane[i]);
    }
    return {};
  }

  Error append(const wave::Audio* chunk) {
    if (chunk == nullptr) return NewError("opus: encoder got no chunk from its source");
    const wave::ChunkInfo info = chunk->ChunkInfo();
    // A rate of 0 is accepted as unstated, but the channel count must match.
    if (info.Channels != channels_ || (info.SamplingRate != 0 && info.SamplingRate != rate_)) {
      return Errorf("opus: chunk of {} channels at {} Hz, the encoder was built for {} at {} Hz",
                    info.Channels, info.SamplingRate, channels_, rate_);
    }
    // Must come before the cast, which would turn a negative length into a huge one.
    if (info.Len < 0) return NewError("opus: chunk of negative length");
    const auto len = static_cast<size_t>(info.Len);
    const size_t n = len * static_cast<size_t>(channels_);
    if (!started_) {
      // The format is recognised by the address of its object, and the choice then holds for the
      // encoder's whole life.
      float_ = &chunk->SampleFormat() == &wave::Float32SampleFormat();
      started_ = true;
    }
    if (const auto* c = dynamic_cast<const wave::Int16Interleaved*>(chunk)) {
      if (c->Data.size() < n) return NewError("opus: chunk holds fewer samples than it claims");
      appendInterleaved(c->Data, n);
    } else if (const auto* c = dynamic_cast<const wave::Float32Interleaved*>(chunk)) {
      if (c->Data.size() < n) return NewError("opus: chunk holds fewer samples than it claims");
      appendInterleaved(c->Data, n);
    } else if (const auto* c = dynamic_cast<const wave::Int16NonInterleaved*>(chunk)) {
      return appendPlanar(c->Data, len);
    } else if (const auto* c = dynamic_cast<const wave::Float32NonInterleaved*>(chunk)) {
      return appendPlanar(c->Data, len);
    } else {
      return NewError("opus: unsupported chunk layout");
    }
    return {};
  }

  const audio::ReaderPtr reader_;
  std::mutex mu_;  // guards enc_
  // Owned; null once closed.
  OpusEncoder* enc_;
  const int64_t rate_;
  const int channels_;
  const size_t frameValues_;  // samples of all channels in one frame
  const nanoseconds duration_;
  bool started_ = false;
  bool float_ = false;
  // Only the queue chosen by `float_` is filled; the other stays empty.
  Pending<int16_t> i16_;
  Pending<float> f32_;
};

}  // namespace

// Stops at the first failing check, so the order here decides which error is reported when several
// parameters are bad.
Error Validate(const Params& p) {
  if (Error err = encoder::checkBitRate(p.BitRate)) return err;
  if (!validDuration(p.FrameDuration)) {
    return Errorf("opus: frame duration {}ns is not one of 2.5, 5, 10, 20, 40 or 60 ms",
                  p.FrameDuration.count());
  }
  if (p.Complexity < 0 || p.Complexity > 10) {
    return Errorf("opus: complexity {} is out of range (0 to 10)", p.Complexity);
  }
  if (p.PacketLossPercentage < 0 || p.PacketLossPercentage > 100) {
    return Errorf("opus: packet loss percentage {} is out of range (0 to 100)",
                  p.PacketLossPercentage);
  }
  switch (p.Application) {
    case Application::VoIP:
    case Application::Audio:
    case Application::LowDelay:
      return {};
  }
  return Errorf("opus: unknown application {}", static_cast<int>(p.Application));
}

Expected<codec::ReadCloserPtr> Params::BuildAudioEncoder(audio::ReaderPtr reader,
                                                         const prop::Media& media) const {
  if (Error err = Validate(*this)) return Unexpected(std::move(err));
  if (reader == nullptr) return Unexpected(NewError("opus: no reader to encode"));
  const int64_t rate = media.Audio.SampleRate;
  if (!validRate(rate)) {
    return Unexpected(Errorf(
        "opus: sample rate {} Hz is not supported (8000, 12000, 16000, 24000 or 48000 Hz; the "
        "encoder does not resample)",
        rate));
  }
  const int64_t channels = media.Audio.ChannelCount;
  if (channels != 1 && channels != 2) {
    return Unexpected(Errorf("opus: {} channels are not supported (1 or 2)", channels));
  }
  int rc = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(static_cast<opus_int32>(rate), static_cast<int>(channels),
                                         applicationOf(Application), &rc);
  if (enc == nullptr || rc != OPUS_OK) {
    if (enc != nullptr) opus_encoder_destroy(enc);
    return Unexpected(opusError("create", rc));
  }
  // The results are collected first so that a single loop handles failure and destroys the
  // encoder, which no object owns yet.
  const int ctl[] = {
      opus_encoder_ctl(enc, OPUS_SET_BITRATE(BitRate == 0 ? OPUS_AUTO : static_cast<int>(BitRate))),
      opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(Complexity)),
      opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(FEC ? 1 : 0)),
      opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(PacketLossPercentage)),
      opus_encoder_ctl(enc, OPUS_SET_DTX(DTX ? 1 : 0)),
  };
  for (int c : ctl) {
    if (c != OPUS_OK) {
      opus_encoder_destroy(enc);
      return Unexpected(opusError("configure", c));
    }
  }
  return codec::ReadCloserPtr(std::make_shared<encoder>(std::move(reader), enc, rate,
                                                        static_cast<int>(channels), FrameDuration));
}

codec::RTPCodecPtr Params::RTPCodec() const { return codec::NewRTPOpusCodec(48000, 2); }

}  // namespace lumora::opus
