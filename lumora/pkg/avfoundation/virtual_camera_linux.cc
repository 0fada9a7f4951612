#if defined(__linux__)
#include "lumora/pkg/avfoundation/virtual_camera_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumora/base/fields.h"
#include "lumora/pkg/avfoundation/jpeg_split.h"
#include "lumora/pkg/avfoundation/pattern.h"
#include "lumora/pkg/avfoundation/session.h"
#include "lumora/pkg/avfoundation/stop_linux.h"

namespace lumora::avfoundation::internal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxSide = 16384;
constexpr double kMaxFPS = 1000;

const char* FormatName(AVBindFrameFormat f) {
  switch (f) {
    case AVBindFrameFormatI420:
      return "I420";
    case AVBindFrameFormatNV21:
      return "NV21";
    case AVBindFrameFormatYUY2:
      return "YUY2";
    case AVBindFrameFormatUYVY:
      return "UYVY";
    case AVBindFrameFormatMJPEG:
      return "MJPEG";
  }
  return "";
}

bool ParseFormat(std::string_view s, AVBindFrameFormat* out) {
  for (AVBindFrameFormat f : {AVBindFrameFormatI420, AVBindFrameFormatNV21, AVBindFrameFormatYUY2,
                              AVBindFrameFormatUYVY, AVBindFrameFormatMJPEG}) {
    if (s == FormatName(f)) {
      *out = f;
      return true;
    }
  }
  return false;
}

// A decimal number from 0 to kMaxFPS, such as "30" or "29.97".
bool ParseFPS(std::string_view s, double* out) {
  double v = 0;
  if (!base::ParseDecimal(s, &v) || v > kMaxFPS) return false;
  *out = v;
  return true;
}

// FPS, or "0@RATE": unpaced, declaring RATE (which must be above 0). An unpaced source without a
// named rate declares kUnpacedRate.
bool ParseRates(std::string_view s, double* pace, double* declared) {
  const size_t at = s.find('@');
  if (at == std::string_view::npos) {
    if (!ParseFPS(s, pace)) return false;
    *declared = *pace > 0 ? *pace : kUnpacedRate;
    return true;
  }
  double p = 0, d = 0;
  if (!ParseFPS(s.substr(0, at), &p) || p != 0 || !ParseFPS(s.substr(at + 1), &d) || d <= 0) {
    return false;
  }
  *pace = 0;
  *declared = d;
  return true;
}

constexpr const char* kBadFPS = "FPS must be a number from 0 to 1000, or 0@RATE";

Error Invalid(std::string_view value, std::string_view why) {
  return Errorf(
      "{}: invalid value \"{}\" ({}); want 1, pattern, pattern:FPS or "
      "file:FORMAT:WIDTHxHEIGHT:FPS:PATH",
      kVirtualCameraVariable, value, why);
}

// Frame pacing: frame k falls due at start + k / fps.
class Pacer {
 public:
  explicit Pacer(double fps) : fps_(fps), start_(Clock::now()) {}

  // Waits until frame `k` is due; false when stopped first.
  bool WaitFor(uint64_t k, const StopSignal& stop) const {
    if (fps_ <= 0) return !stop.stopped();
    const auto wait = Due(k) - Clock::now();
    if (wait <= Clock::duration::zero()) return !stop.stopped();
    return !stop.WaitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
  }

  // The first frame after `k` that is not yet due now: the frames in between fell due while the
  // callback was busy.
  uint64_t Next(uint64_t k) const {
    if (fps_ <= 0) return k + 1;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const auto due = static_cast<uint64_t>(std::floor(elapsed * fps_)) + 1;
    return std::max(k + 1, due);
  }

 private:
  Clock::time_point Due(uint64_t k) const {
    return start_ + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(k) / fps_));
  }

  double fps_;
  Clock::time_point start_;
};

class PatternCapture final : public Capture {
 public:
  PatternCapture(double fps, double declared, AVBindMediaProperty p, AVBindDataCallback cb,
                 void* user)
      : fps_(fps),
        declared_(declared),
        property_(p),
        callback_(cb),
        user_(user),
        frame_(PatternFrameSize(FormatName(p.frameFormat), p.width, p.height)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PatternCapture() override { StopAndJoin(stop_, thread_); }
  float frameRate() const override { return static_cast<float>(declared_); }

 private:
  void Run() {
    const Pacer pacer(fps_);
    const char* format = FormatName(property_.frameFormat);
    for (uint64_t k = 0;; k = pacer.Next(k)) {
      if (!pacer.WaitFor(k, stop_)) return;
      (void)DrawPattern(frame_, format, property_.width, property_.height,
                        static_cast<uint32_t>(k));
      callback_(user_, frame_.data(), static_cast<int>(frame_.size()));
    }
  }

  const double fps_;
  const double declared_;
  const AVBindMediaProperty property_;
  const AVBindDataCallback callback_;
  void* const user_;
  std::vector<uint8_t> frame_;
  StopSignal stop_;
  std::thread thread_;
};

class FileCapture final : public Capture {
 public:
  FileCapture(int fd, bool regular, const VirtualCameraConfig& c, AVBindDataCallback cb, void* user)
      : fd_(fd),
        regular_(regular),
        fps_(c.fps),
        declared_(c.declared_fps),
        path_(c.path),
        mjpeg_(c.format == AVBindFrameFormatMJPEG),
        callback_(cb),
        user_(user),
        hand_over_(cb == onDataBridge),
        frame_size_(FrameSize(c.format, c.width, c.height)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FileCapture() override {
    StopAndJoin(stop_, thread_);
    close(fd_);
  }
  float frameRate() const override { return static_cast<float>(declared_); }

 private:
  enum class Got { kFrame, kEnd, kError, kStopped };

  // Reads at most `want` more bytes of the file into `dst`, adding how many arrived to `*have`.
  // The descriptor is non-blocking and read only once poll reports it ready, so a FIFO without
  // data, or still without a writer (whose read would report an end), waits in poll, where a stop
  // request also arrives. A regular file is always ready: it is read at once, after a look at the
  // stop request.
  Got Fill(uint8_t* dst, size_t want, size_t* have) {
    for (;;) {
      if (regular_) {
        if (stop_.stopped()) return Got::kStopped;
      } else {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          SetLastError(SystemCause("poll " + path_, errno));
          return Got::kError;
        }
        if (fds[1].revents != 0) return Got::kStopped;
        if (fds[0].revents == 0) continue;
      }
      const ssize_t n = read(fd_, dst, want);
      if (n > 0) *have += static_cast<size_t>(n);
      if (n > 0) return Got::kFrame;
      if (n == 0) return Got::kEnd;
      if (errno != EINTR && errno != EAGAIN) {
        SetLastError(SystemCause("read " + path_, errno));
        return Got::kError;
      }
    }
  }

  // Takes the next whole frame out of the file: a raw frame into raw_ (read in place, so it is
  // not copied once more), a JPEG into frame_. For the host, raw_ is storage that the reader gave
  // back when it has some, and each frame is handed over in it.
  Got ReadFrame() {
    if (!mjpeg_) {
      if (raw_.size() != frame_size_) {
        if (hand_over_) raw_ = FrameStorage(user_);
        raw_.resize(frame_size_);
      }
      while (raw_have_ < frame_size_) {
        const Got got = Fill(raw_.data() + raw_have_, frame_size_ - raw_have_, &raw_have_);
        if (got != Got::kFrame) return got == Got::kEnd ? End() : got;
      }
      raw_have_ = 0;
      ++frames_;
      return Got::kFrame;
    }
    for (;;) {
      const JPEGScan scan = ScanJPEG(pending_);
      if (scan.status == JPEGScan::kFrame) {
        frame_.assign(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(scan.length));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(scan.length));
        ++frames_;
        return Got::kFrame;
      }
      if (scan.status == JPEGScan::kInvalid) {
        SetLastError(path_ + ": " + scan.why + " after " + std::to_string(frames_) + " pictures");
        return Got::kError;
      }
      constexpr size_t kChunk = size_t{1} << 16;
      size_t have = pending_.size();
      pending_.resize(have + kChunk);
      const Got got = Fill(pending_.data() + have, kChunk, &have);
      pending_.resize(have);
      if (got != Got::kFrame) return got == Got::kEnd ? End() : got;
    }
  }

  // The end of the file: what is left is no whole frame and is dropped, with a warning.
  Got End() {
    const size_t left = mjpeg_ ? pending_.size() : raw_have_;
    if (left != 0) {
      std::fprintf(stderr,
                   "lumora: %s: %zu trailing bytes after %llu whole frames are not a whole frame "
                   "and are dropped\n",
                   path_.c_str(), left, static_cast<unsigned long long>(frames_));
      pending_.clear();
      raw_have_ = 0;
    }
    return Got::kEnd;
  }

  void Run() {
    const Pacer pacer(fps_);
    uint64_t read_index = 0;  // the index of the next frame in the file
    for (uint64_t k = 0;; k = pacer.Next(k)) {
      if (!pacer.WaitFor(k, stop_)) return;
      // Frames that fell due while the callback was busy are read past.
      for (; read_index <= k; ++read_index) {
        switch (ReadFrame()) {
          case Got::kFrame:
            break;
          case Got::kEnd:
            return callback_(user_, nullptr, AVBindCaptureEnded);
          case Got::kError:
            return callback_(user_, const_cast<char*>(kStatusDeviceError), AVBindCaptureEnded);
          case Got::kStopped:
            return;
        }
      }
      if (stop_.stopped()) return;
      if (mjpeg_) {
        callback_(user_, frame_.data(), static_cast<int>(frame_.size()));
      } else if (hand_over_) {
        HandOverFrame(user_, std::exchange(raw_, {}));
      } else {
        callback_(user_, raw_.data(), static_cast<int>(frame_size_));
      }
    }
  }

  const int fd_;
  const bool regular_;  // a regular file, never without data to read
  const double fps_;
  const double declared_;
  const std::string path_;
  const bool mjpeg_;
  const AVBindDataCallback callback_;
  void* const user_;
  const bool hand_over_;          // the host's callback: raw frames are handed over, not lent
  const size_t frame_size_;       // 0 for MJPEG
  std::vector<uint8_t> raw_;      // the raw frame being read
  size_t raw_have_ = 0;           // bytes of the next raw frame read so far
  std::vector<uint8_t> pending_;  // MJPEG: bytes read past the latest picture
  std::vector<uint8_t> frame_;    // MJPEG: the latest picture
  uint64_t frames_ = 0;
  StopSignal stop_;
  std::thread thread_;
};

class PatternSource final : public Source {
 public:
  PatternSource(double fps, double declared) : fps_(fps), declared_(declared) {}
  const std::string& uid() const override { return uid_; }
  std::string bus() const override { return "virtual"; }
  std::vector<AVBindMediaProperty> Properties() override {
    std::vector<AVBindMediaProperty> out;
    for (auto [w, h] : {std::pair{320, 240}, std::pair{640, 480}, std::pair{1280, 720}}) {
      for (AVBindFrameFormat f : {AVBindFrameFormatNV21, AVBindFrameFormatUYVY,
                                  AVBindFrameFormatYUY2, AVBindFrameFormatI420}) {
        out.push_back({w, h, f, static_cast<float>(declared_)});
      }
    }
    return out;
  }
  STATUS Open(AVBindMediaProperty p, AVBindDataCallback cb, void* user,
              std::unique_ptr<Capture>* out) override {
    if (PatternFrameSize(FormatName(p.frameFormat), p.width, p.height) == 0) {
      return kStatusInitDevice;
    }
    *out = std::make_unique<PatternCapture>(fps_, declared_, p, cb, user);
    return nullptr;
  }

 private:
  const std::string uid_ = kVirtualPatternUID;
  double fps_;
  double declared_;
};

class FileSource final : public Source {
 public:
  explicit FileSource(VirtualCameraConfig c) : config_(std::move(c)) {}
  const std::string& uid() const override { return uid_; }
  std::string node() const override { return config_.path; }
  std::string bus() const override { return "virtual"; }
  std::vector<AVBindMediaProperty> Properties() override {
    return {
        {config_.width, config_.height, config_.format, static_cast<float>(config_.declared_fps)}};
  }
  STATUS Open(AVBindMediaProperty p, AVBindDataCallback cb, void* user,
              std::unique_ptr<Capture>* out) override {
    if (p.width != config_.width || p.height != config_.height || p.frameFormat != config_.format) {
      SetLastError(config_.path + ": the file camera has only the setting " +
                   std::to_string(config_.width) + "x" + std::to_string(config_.height) + " " +
                   FormatName(config_.format));
      return kStatusInitDevice;
    }
    const int fd = open(config_.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      SetLastError(SystemCause("open " + config_.path, errno));
      return kStatusInitDevice;
    }
    bool regular = false;
    if (std::string why = Unplayable(fd, &regular); !why.empty()) {
      close(fd);
      SetLastError(config_.path + ": " + why);
      return kStatusInitDevice;
    }
    *out = std::make_unique<FileCapture>(fd, regular, config_, cb, user);
    return nullptr;
  }

 private:
  // Why the opened file cannot be played, or nothing; `*regular` tells whether it is a regular
  // file. Only regular files have a size to check.
  std::string Unplayable(int fd, bool* regular) const {
    struct stat st {};
    if (fstat(fd, &st) != 0) return SystemCause("fstat", errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (!S_ISREG(st.st_mode)) return {};
    *regular = true;
    const auto size = static_cast<unsigned long long>(st.st_size);
    if (size == 0) return "empty file";
    const size_t frame = FrameSize(config_.format, config_.width, config_.height);
    if (frame != 0 && size < frame) {
      return std::to_string(size) + " bytes, less than one " + std::to_string(config_.width) + "x" +
             std::to_string(config_.height) + " " + FormatName(config_.format) + " frame of " +
             std::to_string(frame) + " bytes";
    }
    return {};
  }

  const std::string uid_ = kVirtualFileUID;
  VirtualCameraConfig config_;
};

}  // namespace

Expected<std::unique_ptr<VirtualCameraConfig>> ParseVirtualCamera(std::string_view value) {
  auto config = std::make_unique<VirtualCameraConfig>();
  if (value.empty() || value == "0") return std::unique_ptr<VirtualCameraConfig>();
  if (value == "1" || value == "pattern") return config;
  if (value.starts_with("pattern:")) {
    if (!ParseRates(value.substr(8), &config->fps, &config->declared_fps)) {
      return Unexpected(Invalid(value, kBadFPS));
    }
    return config;
  }
  if (!value.starts_with("file:")) return Unexpected(Invalid(value, "unknown mode"));
  // file:FORMAT:WIDTHxHEIGHT:FPS:PATH, the path taking the rest (it may hold colons).
  std::string_view parts[3];
  const std::optional<std::string_view> rest = base::SplitFields(value.substr(5), parts);
  if (!rest) return Unexpected(Invalid(value, "missing fields"));
  config->file = true;
  if (!ParseFormat(parts[0], &config->format)) {
    return Unexpected(Invalid(value, "FORMAT must be I420, NV21, YUY2, UYVY or MJPEG"));
  }
  const size_t x = parts[1].find('x');
  if (x == std::string_view::npos || !base::ParseWhole(parts[1].substr(0, x), &config->width) ||
      !base::ParseWhole(parts[1].substr(x + 1), &config->height) || config->width <= 0 ||
      config->height <= 0 || config->width > kMaxSide || config->height > kMaxSide ||
      config->width % 2 != 0 || config->height % 2 != 0) {
    return Unexpected(Invalid(value, "WIDTHxHEIGHT must be even sizes up to 16384"));
  }
  if (!ParseRates(parts[2], &config->fps, &config->declared_fps)) {
    return Unexpected(Invalid(value, kBadFPS));
  }
  if (rest->empty()) return Unexpected(Invalid(value, "missing PATH"));
  config->path = std::string(*rest);
  return config;
}

namespace {

// The variable as the latest listing read it; nullopt inside for an unset variable.
std::mutex g_valueMu;
std::optional<std::optional<std::string>> g_value;

std::optional<std::string> VirtualCameraValue(bool listing) {
  std::lock_guard lock(g_valueMu);
  if (listing || !g_value) {
    const char* value = std::getenv(kVirtualCameraVariable);
    g_value = value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }
  return *g_value;
}

}  // namespace

Error VirtualCameraConfigError() {
  std::optional<std::string> value = VirtualCameraValue(/*listing=*/false);
  if (!value) return {};
  auto config = ParseVirtualCamera(*value);
  return config ? Error() : config.error();
}

std::unique_ptr<Source> VirtualCameraFromEnvironment(bool report) {
  std::optional<std::string> value = VirtualCameraValue(/*listing=*/report);
  if (!value) return nullptr;
  auto config = ParseVirtualCamera(*value);
  if (!config) {
    // Listings run at every registry query: an invalid value is reported once, not each time.
    static std::mutex mu;
    static std::string* reported = new std::string();
    std::lock_guard lock(mu);
    if (report && *reported != *value) {
      *reported = *value;
      std::fprintf(stderr, "lumora: %s\n", config.error().str().c_str());
    }
    return nullptr;
  }
  if (*config == nullptr) return nullptr;
  if ((*config)->file) return std::make_unique<FileSource>(std::move(**config));
  return std::make_unique<PatternSource>((*config)->fps, (*config)->declared_fps);
}

}  // namespace lumora::avfoundation::internal
#endif
