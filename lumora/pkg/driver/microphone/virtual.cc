// The virtual microphone: a sine, or raw samples from a file or a FIFO.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <utility>

#include "lumora/base/fields.h"
#include "lumora/pkg/driver/microphone/microphone.h"
#include "lumora/pkg/io/reader.h"

namespace lumora::microphone {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMaxHz = 20000;
constexpr int64_t kMaxRate = 384000;
constexpr int64_t kMaxChannels = 32;

Error invalid(std::string_view value, std::string_view why) {
  return Errorf(
      "{}: invalid value \"{}\" ({}); want 1, sine, sine:HZ, "
      "file:FORMAT:RATE:CHANNELS:PATH or file-unpaced:FORMAT:RATE:CHANNELS:PATH",
      kVirtualMicrophoneVariable, value, why);
}

// Accepts whole numbers from lo to hi, both included, and leaves *out untouched on failure.
bool parseInt(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  int64_t v = 0;
  if (!base::ParseWhole(s, &v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A decimal number such as "440" or "261.63", above 0 and up to kMaxHz.
bool parseHz(std::string_view s, double* out) {
  double v = 0;
  if (!base::ParseDecimal(s, &v) || v <= 0 || v > kMaxHz) return false;
  *out = v;
  return true;
}

// S16LE, S16BE, F32LE or F32BE, in either case.
bool parseFormat(std::string_view s, prop::Audio* a) {
  std::string up(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up != "S16LE" && up != "S16BE" && up != "F32LE" && up != "F32BE") return false;
  // Only the four accepted names get this far, so the first letter and the last two settle the
  // whole layout.
  a->IsFloat = up[0] == 'F';
  a->SampleSize = a->IsFloat ? 4 : 2;
  a->IsBigEndian = up.ends_with("BE");
  a->IsInterleaved = true;
  return true;
}

prop::Media settingOf(int64_t rate, int64_t channels, bool isFloat) {
  prop::Media m;
  m.Audio.ChannelCount = channels;
  m.Audio.SampleRate = rate;
  m.Audio.Latency = kLatency;
  m.Audio.SampleSize = isFloat ? 4 : 2;
  m.Audio.IsFloat = isFloat;
  m.Audio.IsInterleaved = true;
  m.Audio.IsBigEndian = false;
  return m;
}

// Period k falls due at start + k × its duration; a stop request ends the wait.
class pacer {
 public:
  // The duration is cut to whole nanoseconds: 960 frames at 48000 Hz give 20000000 ns. The clock
  // starts when the source is built, not at the first wait.
  pacer(size_t frames, int64_t rate)
      : period_(
            static_cast<int64_t>(static_cast<double>(frames) * 1e9 / static_cast<double>(rate))) {}
  // False when stopped.
  bool wait(const StopSignal& stop) {
    // Due times count from the start rather than from the last wake-up, so delays do not add up.
    // With 20 ms periods, period 3 is due at 60 ms; if it is asked for at 65 ms it goes out at
    // once, and period 4 still waits for 80 ms. After a long stall the overdue periods follow each
    // other without a wait.
    const Clock::time_point due = start_ + period_ * static_cast<int64_t>(next_++);
    const auto left = due - Clock::now();
    if (left > Clock::duration::zero()) return !stop.WaitFor(left);
    return !stop.stopped();
  }

 private:
  const Clock::time_point start_ = Clock::now();
  const std::chrono::nanoseconds period_;
  uint64_t next_ = 0;
};

// Generates the tone one period at a time, paced in real time, with the same sample in every
// channel of a frame. The phase is kept between calls, so consecutive periods join without a jump.
class sineSource final : public periodSource {
 public:
  // The step is the phase advance per frame: 440 Hz at 48000 Hz gives about 0.0576 radians, or
  // some 109 frames a cycle.
  sineSource(double hz, const prop::Audio& a, size_t frames)
      : step_(2 * std::numbers::pi * hz / static_cast<double>(a.SampleRate)),
        channels_(static_cast<size_t>(a.ChannelCount)),
        float_(a.IsFloat),
        pacer_(frames, a.SampleRate) {}

  Error Next(std::vector<uint8_t>& period, const StopSignal& stop) override {
    // The period is left unfilled here; the capture thread looks at the stop signal before it uses
    // the result.
    if (!pacer_.wait(stop)) return {};
    const size_t size = float_ ? 4 : 2;
    const size_t frames = period.size() / (size * channels_);
    uint8_t* out = period.data();
    for (size_t i = 0; i < frames; ++i) {
      const double v = 0.5 * std::sin(phase_);
      phase_ += step_;
      if (phase_ >= 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
      for (size_t ch = 0; ch < channels_; ++ch, out += size) {
        if (float_) {
          const auto bits = std::bit_cast<uint32_t>(static_cast<float>(v));
          // Shifting writes the low byte first whatever the byte order of the host, as the
          // little-endian settings of the sine require.
          for (size_t b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(bits >> (8 * b));
        } else {
          // Half of full scale peaks at 0.5 * 32767 = 16383.5, which lround takes to 16384. The
          // conversion to uint16_t keeps the two's complement bits of negative samples for the
          // byte split below.
          const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767)));
          out[0] = static_cast<uint8_t>(s);
          out[1] = static_cast<uint8_t>(s >> 8);
        }
      }
    }
    return {};
  }

 private:
  const double step_;
  double phase_ = 0;
  const size_t channels_;
  const bool float_;
  pacer pacer_;
};

class fileSource final : public periodSource {
 public:
  // Takes ownership of fd, which the destructor closes.
  fileSource(int fd, const prop::Audio& a, bool paced, size_t frames)
      : fd_(fd),
        frameBytes_(static_cast<size_t>(a.ChannelCount * a.SampleSize)),
        paced_(paced),
        pacer_(frames, a.SampleRate) {}
  ~fileSource() override { close(fd_); }
  fileSource(const fileSource&) = delete;
  fileSource& operator=(const fileSource&) = delete;

  // The descriptor is non-blocking and read only once poll reports it ready, so a FIFO without
  // data, or still without a writer (whose read would report an end), waits in poll, where a stop
  // request also arrives.
  Error Next(std::vector<uint8_t>& period, const StopSignal& stop) override {
    if (paced_ && !pacer_.wait(stop)) return {};
    size_t have = 0;
    // A FIFO can return fewer bytes than asked for, even part of a frame, so reads are collected
    // until the period is full.
    while (have < period.size()) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      // No timeout is needed, because a stop request makes the second descriptor ready and wakes
      // the call.
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Errorf("{}: poll: {}", kVirtualFileLabel, std::strerror(errno));
      }
      // Looked at before the data, so that a source that is always readable cannot hold up a stop.
      if (fds[1].revents != 0) return {};
      if (fds[0].revents == 0) continue;
      // Reached on any event, not just POLLIN: after a hang-up or an error the read itself tells
      // whether data, the end or a failure comes next.
      const ssize_t n = read(fd_, period.data() + have, period.size() - have);
      if (n > 0) {
        have += static_cast<size_t>(n);
      } else if (n == 0) {
        // With 4-byte frames, 1001 bytes shrink to 1000. The smaller size also tells the capture
        // thread to queue these samples ahead of the end; with no whole frame the period is empty
        // and only the end is queued.
        period.resize(have - have % frameBytes_);  // a trailing partial frame has no samples
        return io::ErrEOF;
      } else if (errno != EINTR && errno != EAGAIN) {
        return Errorf("{}: read: {}", kVirtualFileLabel, std::strerror(errno));
      }
    }
    return {};
  }

 private:
  const int fd_;
  const size_t frameBytes_;
  const bool paced_;
  pacer pacer_;
};

class virtualMicrophone final : public microphone {
 public:
  explicit virtualMicrophone(VirtualMicrophoneConfig c) : config_(std::move(c)) {}

  // Does not touch the file, so a path that cannot be opened shows up as an error of start, not of
  // Open.
  Error Open() override {
    open_ = true;
    return {};
  }

  std::vector<prop::Media> Properties() override {
    if (!open_) return {};
    if (config_.file) {
      prop::Media m;
      m.Audio = config_.setting;
      return {m};
    }
    std::vector<prop::Media> out;
    // Four rates, two channel counts and two sample types make 16 settings, with 48000 Hz stereo
    // in 16-bit samples first.
    for (int64_t rate : {48000, 44100, 16000, 8000}) {
      for (int64_t channels : {2, 1}) {
        for (bool isFloat : {false, true}) out.push_back(settingOf(rate, channels, isFloat));
      }
    }
    return out;
  }

 protected:
  Expected<started> start(const prop::Audio& p, size_t frames) override {
    bool listed = false;
    for (const prop::Media& m : Properties()) {
      prop::Audio a = m.Audio;
      // Taking over the requested latency keeps it from deciding the comparison, so a listed
      // setting matches at whatever latency the caller chose.
      a.Latency = p.Latency;
      listed = listed || a == p;
    }
    if (!listed) {
      return Unexpected(
          Errorf("{}: setting of {} channels at {} Hz ({}-byte {} samples) is not "
                 "offered",
                 config_.file ? kVirtualFileLabel : kVirtualSineLabel, p.ChannelCount, p.SampleRate,
                 p.SampleSize, p.IsFloat ? "float" : "integer"));
    }
    // The sine is paced whatever config_.paced says; that field matters only for files.
    if (!config_.file) return started{std::make_unique<sineSource>(config_.hz, p, frames), true};
    // O_NONBLOCK lets a FIFO be opened before it has a writer, where a plain open would block the
    // caller. O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = open(config_.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return Unexpected(
          Errorf("{}: cannot open {}: {}", kVirtualFileLabel, config_.path, std::strerror(errno)));
    }
    return started{std::make_unique<fileSource>(fd, p, config_.paced, frames), config_.paced};
  }

  Error release() override {
    open_ = false;
    return {};
  }
  bool opened() const override { return open_; }

 private:
  const VirtualMicrophoneConfig config_;
  bool open_ = false;
};

}  // namespace

Expected<std::unique_ptr<VirtualMicrophoneConfig>> ParseVirtualMicrophone(std::string_view value) {
  auto config = std::make_unique<VirtualMicrophoneConfig>();
  // The null pointer means disabled and is a success, so callers have to test the pointer as well
  // as the Expected.
  if (value.empty() || value == "0") return std::unique_ptr<VirtualMicrophoneConfig>();
  // The defaults of the config already describe the 440 Hz sine.
  if (value == "1" || value == "sine") return config;
  if (value.starts_with("sine:")) {
    if (!parseHz(value.substr(5), &config->hz)) {
      return Unexpected(invalid(value, "HZ must be a number above 0 and up to 20000"));
    }
    return config;
  }
  std::string_view fields;
  if (value.starts_with("file:")) {
    fields = value.substr(5);
  } else if (value.starts_with("file-unpaced:")) {
    fields = value.substr(13);
    config->paced = false;
  } else {
    return Unexpected(invalid(value, "unknown mode"));
  }
  // FORMAT:RATE:CHANNELS:PATH, the path taking the rest (it may hold colons).
  std::string_view parts[3];
  // For S16LE:48000:2:/tmp/a:b the parts are S16LE, 48000 and 2, and the rest is /tmp/a:b.
  const std::optional<std::string_view> rest = base::SplitFields(fields, parts);
  if (!rest) return Unexpected(invalid(value, "missing fields"));
  config->file = true;
  if (!parseFormat(parts[0], &config->setting)) {
    return Unexpected(invalid(value, "FORMAT must be S16LE, S16BE, F32LE or F32BE"));
  }
  if (!parseInt(parts[1], 1, kMaxRate, &config->setting.SampleRate)) {
    return Unexpected(invalid(value, "RATE must be a whole number from 1 to 384000"));
  }
  if (!parseInt(parts[2], 1, kMaxChannels, &config->setting.ChannelCount)) {
    return Unexpected(invalid(value, "CHANNELS must be a whole number from 1 to 32"));
  }
  if (rest->empty()) return Unexpected(invalid(value, "missing PATH"));
  // The value has no field for the latency, so a file is listed with the same one as the sine.
  config->setting.Latency = kLatency;
  config->path = std::string(*rest);
  return config;
}

std::shared_ptr<microphone> newVirtualMicrophone(VirtualMicrophoneConfig config) {
  return std::make_shared<virtualMicrophone>(std::move(config));
}

}  // namespace lumora::microphone
