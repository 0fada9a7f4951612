#if defined(__linux__)
#include "lumora/pkg/avfoundation/v4l2_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include "lumora/pkg/avfoundation/stop_linux.h"

namespace lumora::avfoundation::internal {
namespace {

class SystemOps final : public V4L2Ops {
 public:
  std::vector<std::string> DevicePaths() override {
    std::vector<std::pair<unsigned long, std::string>> nodes;
    if (DIR* dir = opendir("/dev")) {
      while (dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0') continue;
        char* end = nullptr;
        const unsigned long n = std::strtoul(name + 5, &end, 10);
        if (*end != '\0') continue;
        nodes.emplace_back(n, std::string("/dev/") + name);
      }
      closedir(dir);
    }
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> paths;
    for (auto& [n, path] : nodes) paths.push_back(std::move(path));
    return paths;
  }
  int Open(const std::string& path) override {
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  int Close(int fd) override { return close(fd); }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    do {
      r = ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  void* Mmap(size_t length, int fd, off_t offset) override {
    return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  }
  int Munmap(void* addr, size_t length) override { return munmap(addr, length); }
  int Poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    return poll(fds, count, timeout_ms);
  }
};

std::atomic<V4L2Ops*> g_test_ops{nullptr};

V4L2Ops& Ops() {
  V4L2Ops* ops = g_test_ops.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : SystemV4L2Ops();
}

// Guards against drivers that never end an enumeration.
constexpr uint32_t kMaxEnumIndex = 4096;
constexpr int kBufferCount = 4;
constexpr int32_t kMaxSide = 16384;

std::optional<AVBindFrameFormat> FromFourCC(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
      return AVBindFrameFormatYUY2;
    case V4L2_PIX_FMT_UYVY:
      return AVBindFrameFormatUYVY;
    case V4L2_PIX_FMT_NV12:
      return AVBindFrameFormatNV21;
    case V4L2_PIX_FMT_YUV420:
      return AVBindFrameFormatI420;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
      return AVBindFrameFormatMJPEG;
    default:
      return std::nullopt;
  }
}

// "VIDIOC_S_FMT on /dev/video0: device or resource busy", from errno.
void FailedCall(const char* call, const std::string& path) {
  SetLastError(SystemCause(std::string(call) + " on " + path, errno));
}

// Frames per second of an interval (seconds per frame as a fraction), 0 for an empty one.
float RateOf(const v4l2_fract& interval) {
  if (interval.numerator == 0 || interval.denominator == 0) return 0;
  return static_cast<float>(static_cast<double>(interval.denominator) / interval.numerator);
}

// Whether a < b as fractions.
bool Shorter(const v4l2_fract& a, const v4l2_fract& b) {
  return uint64_t{a.numerator} * b.denominator < uint64_t{b.numerator} * a.denominator;
}

// The shortest frame interval that the device offers for the format and size (the highest
// rate), or none when it does not enumerate intervals.
std::optional<v4l2_fract> ShortestInterval(V4L2Ops& ops, int fd, uint32_t fourcc, uint32_t w,
                                           uint32_t h) {
  std::optional<v4l2_fract> best;
  for (uint32_t k = 0; k < kMaxEnumIndex; ++k) {
    v4l2_frmivalenum ival{};
    ival.index = k;
    ival.pixel_format = fourcc;
    ival.width = w;
    ival.height = h;
    if (ops.Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0) break;
    v4l2_fract f{};
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      f = ival.discrete;
    } else {
      f = ival.stepwise.min;  // a range is the only entry
    }
    if (f.numerator != 0 && f.denominator != 0 && (!best || Shorter(f, *best))) best = f;
    if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  return best;
}

bool UsableSize(uint32_t w, uint32_t h) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w % 2 == 0 && h % 2 == 0;
}

// Sizes offered for a stepwise or continuous range, when they fall on the range's grid.
constexpr std::pair<uint32_t, uint32_t> kCommonSizes[] = {
    {160, 120},  {176, 144},   {320, 240},   {352, 288},   {640, 360},
    {640, 480},  {800, 600},   {960, 540},   {1024, 768},  {1280, 720},
    {1280, 960}, {1600, 1200}, {1920, 1080}, {2560, 1440}, {3840, 2160},
};

bool OnGrid(uint32_t v, uint32_t min, uint32_t max, uint32_t step) {
  if (v < min || v > max) return false;
  return step <= 1 || (v - min) % step == 0;
}

std::string ReadField(const uint8_t* field, size_t size) {
  const size_t n = strnlen(reinterpret_cast<const char*>(field), size);
  return std::string(reinterpret_cast<const char*>(field), n);
}

// A capture from one node: the thread, the mapped buffers and the descriptor.
class V4L2Capture final : public Capture {
 public:
  struct Buffer {
    void* data = nullptr;
    size_t length = 0;
  };

  V4L2Capture(V4L2Ops& ops, std::string path, int fd, AVBindMediaProperty property,
              uint32_t bytes_per_line, float granted_rate, std::vector<Buffer> buffers,
              AVBindDataCallback callback, void* user_data)
      : ops_(ops),
        path_(std::move(path)),
        fd_(fd),
        property_(property),
        bpl_(bytes_per_line),
        rate_(granted_rate),
        buffers_(std::move(buffers)),
        callback_(callback),
        user_data_(user_data),
        packed_row_(static_cast<size_t>(property.width) *
                    (property.frameFormat == AVBindFrameFormatYUY2 ||
                             property.frameFormat == AVBindFrameFormatUYVY
                         ? 2
                         : 1)),
        frame_size_(FrameSize(property.frameFormat, property.width, property.height)) {
    // Only padded rows need a frame of our own.
    if (bpl_ != packed_row_) frame_.resize(frame_size_);
    thread_ = std::thread([this] { Run(); });
  }

  ~V4L2Capture() override {
    StopAndJoin(stop_, thread_);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ops_.Ioctl(fd_, VIDIOC_STREAMOFF, &type);
    for (const Buffer& b : buffers_) ops_.Munmap(b.data, b.length);
    ops_.Close(fd_);
  }

  float frameRate() const override { return rate_; }

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      const int n = ops_.Poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail("poll");
      }
      if (fds[1].revents != 0) return;
      // With buffers queued, an error condition on the node means it is gone.
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return End(kStatusDisconnected);
      if ((fds[0].revents & POLLIN) == 0) continue;

      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      if (ops_.Ioctl(fd_, VIDIOC_DQBUF, &buf) < 0) {
        if (errno == EAGAIN) continue;
        return Fail("VIDIOC_DQBUF");
      }
      if (buf.index >= buffers_.size()) {
        SetLastError("VIDIOC_DQBUF on " + path_ + ": buffer index out of range");
        return End(kStatusDeviceError);
      }
      const std::span<uint8_t> frame =
          (buf.flags & V4L2_BUF_FLAG_ERROR) == 0 ? FrameOf(buf) : std::span<uint8_t>();
      // A frame in the buffer itself sends the buffer back to the driver only once the callback
      // has returned (the driver fills the others meanwhile); a copied one, at once.
      const bool in_buffer = !frame.empty() && frame.data() == buffers_[buf.index].data;
      if (!in_buffer && ops_.Ioctl(fd_, VIDIOC_QBUF, &buf) < 0) return Fail("VIDIOC_QBUF");
      if (frame.empty()) continue;
      callback_(user_data_, frame.data(), static_cast<int>(frame.size()));
      if (in_buffer && ops_.Ioctl(fd_, VIDIOC_QBUF, &buf) < 0) return Fail("VIDIOC_QBUF");
      if (!DiscardLate()) return Fail("VIDIOC_DQBUF");
    }
  }

  // Ends the capture after a failed call: a node that is gone (ENODEV) is a disconnection,
  // anything else a device error whose cause names the call and the node.
  void Fail(const char* call) {
    const int err = errno;
    if (err == ENODEV || err == ENXIO) return End(kStatusDisconnected);
    SetLastError(SystemCause(std::string(call) + " on " + path_, err));
    End(kStatusDeviceError);
  }

  // Requeues every buffer filled while the callback was busy. False on a device error, with
  // errno set.
  bool DiscardLate() {
    for (;;) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      if (ops_.Ioctl(fd_, VIDIOC_DQBUF, &buf) < 0) return errno == EAGAIN;
      if (buf.index >= buffers_.size()) return errno = EINVAL, false;
      if (ops_.Ioctl(fd_, VIDIOC_QBUF, &buf) < 0) return false;
    }
  }

  // The frame in a dequeued buffer, tightly packed: the buffer's own bytes when its rows carry no
  // padding (and for an MJPEG frame, as long as the driver filled it), otherwise a copy in frame_
  // without the padding. Empty when the buffer holds less than a whole frame at the negotiated
  // stride (or no JPEG at all).
  std::span<uint8_t> FrameOf(const v4l2_buffer& buf) {
    const Buffer& b = buffers_[buf.index];
    const size_t avail = std::min<size_t>(buf.bytesused, b.length);
    auto* src = static_cast<uint8_t*>(b.data);
    if (property_.frameFormat == AVBindFrameFormatMJPEG) {
      if (avail < 4 || avail > static_cast<size_t>(INT32_MAX)) return {};
      return {src, avail};
    }
    if (bpl_ == packed_row_) {
      if (avail < frame_size_) return {};
      return {src, frame_size_};
    }
    uint8_t* dst = frame_.data();
    const size_t w = static_cast<size_t>(property_.width);
    const size_t h = static_cast<size_t>(property_.height);
    const size_t bpl = bpl_;
    // Planes as (offset in the buffer, row bytes, rows, stride).
    struct Plane {
      size_t offset, row, rows, stride;
    };
    Plane planes[3];
    int count = 0;
    switch (property_.frameFormat) {
      case AVBindFrameFormatYUY2:
      case AVBindFrameFormatUYVY:
        planes[count++] = {0, 2 * w, h, bpl};
        break;
      case AVBindFrameFormatNV21:
        planes[count++] = {0, w, h, bpl};
        planes[count++] = {bpl * h, w, h / 2, bpl};
        break;
      case AVBindFrameFormatI420:
        planes[count++] = {0, w, h, bpl};
        planes[count++] = {bpl * h, w / 2, h / 2, bpl / 2};
        planes[count++] = {bpl * h + (bpl / 2) * (h / 2), w / 2, h / 2, bpl / 2};
        break;
      case AVBindFrameFormatMJPEG:
        break;
    }
    for (int i = 0; i < count; ++i) {
      const Plane& p = planes[i];
      if (p.rows == 0) continue;
      if (p.offset + (p.rows - 1) * p.stride + p.row > avail) return {};
    }
    for (int i = 0; i < count; ++i) {
      const Plane& p = planes[i];
      for (size_t r = 0; r < p.rows; ++r) {
        std::memcpy(dst, src + p.offset + r * p.stride, p.row);
        dst += p.row;
      }
    }
    return frame_;
  }

  void End(STATUS status) { callback_(user_data_, const_cast<char*>(status), AVBindCaptureEnded); }

  V4L2Ops& ops_;
  const std::string path_;
  const int fd_;
  const AVBindMediaProperty property_;
  const uint32_t bpl_;
  const float rate_;
  const std::vector<Buffer> buffers_;
  const AVBindDataCallback callback_;
  void* const user_data_;
  const size_t packed_row_;  // bytes of a row without padding (of the luma plane)
  const size_t frame_size_;  // tightly packed; 0 for MJPEG
  std::vector<uint8_t> frame_;
  StopSignal stop_;
  std::thread thread_;
};

// The device's pixel format for a frame format: the first format it lists that maps to it.
std::optional<uint32_t> DeviceFourCC(V4L2Ops& ops, int fd, AVBindFrameFormat format) {
  for (uint32_t i = 0; i < kMaxEnumIndex; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ops.Ioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) break;
    if (FromFourCC(desc.pixelformat) == format) return desc.pixelformat;
  }
  return std::nullopt;
}

// The interval among the device's intervals for the format and size whose rate is closest to
// `fps`: the exact fraction behind a listed rate.
std::optional<v4l2_fract> IntervalFor(V4L2Ops& ops, int fd, uint32_t fourcc, uint32_t w, uint32_t h,
                                      float fps) {
  std::optional<v4l2_fract> best;
  float best_dist = 0;
  auto consider = [&](const v4l2_fract& f) {
    const float rate = RateOf(f);
    if (rate <= 0) return;
    const float dist = std::abs(rate - fps);
    if (!best || dist < best_dist) best = f, best_dist = dist;
  };
  for (uint32_t k = 0; k < kMaxEnumIndex; ++k) {
    v4l2_frmivalenum ival{};
    ival.index = k;
    ival.pixel_format = fourcc;
    ival.width = w;
    ival.height = h;
    if (ops.Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0) break;
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      consider(ival.discrete);
      continue;
    }
    consider(ival.stepwise.min);
    consider(ival.stepwise.max);
    break;
  }
  if (!best && fps > 0) {
    // A device that lists no intervals may still take one: ask for the rate in thousandths.
    best = v4l2_fract{1000, static_cast<uint32_t>(std::lround(fps * 1000))};
  }
  return best;
}

class V4L2Source final : public Source {
 public:
  V4L2Source(std::string path, std::string uid, std::string bus)
      : path_(std::move(path)), uid_(std::move(uid)), bus_(std::move(bus)) {}

  const std::string& uid() const override { return uid_; }
  std::string node() const override { return path_; }
  std::string bus() const override { return bus_; }

  std::vector<AVBindMediaProperty> Properties() override {
    V4L2Ops& ops = Ops();
    std::vector<AVBindMediaProperty> out;
    const int fd = ops.Open(path_);
    if (fd < 0) return out;
    for (uint32_t i = 0; i < kMaxEnumIndex && out.size() < AVBindMaxProperties; ++i) {
      v4l2_fmtdesc desc{};
      desc.index = i;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (ops.Ioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) break;
      const std::optional<AVBindFrameFormat> format = FromFourCC(desc.pixelformat);
      if (!format) continue;
      AddSizes(ops, fd, desc.pixelformat, *format, out);
    }
    ops.Close(fd);
    return out;
  }

  STATUS Open(AVBindMediaProperty property, AVBindDataCallback callback, void* user_data,
              std::unique_ptr<Capture>* out) override {
    if (!UsableSize(property.width, property.height)) {
      SetLastError(path_ + ": unusable frame size " + std::to_string(property.width) + "x" +
                   std::to_string(property.height));
      return kStatusInitDevice;
    }
    V4L2Ops& ops = Ops();
    const int fd = ops.Open(path_);
    if (fd < 0) {
      SetLastError(SystemCause("open " + path_, errno));
      return kStatusInitDevice;
    }
    std::vector<V4L2Capture::Buffer> buffers;
    auto fail = [&](const char* call) {
      if (call != nullptr) FailedCall(call, path_);
      const int saved = errno;
      for (const auto& b : buffers) ops.Munmap(b.data, b.length);
      ops.Close(fd);
      errno = saved;
      return kStatusInitDevice;
    };

    const std::optional<uint32_t> fourcc = DeviceFourCC(ops, fd, property.frameFormat);
    if (!fourcc) {
      SetLastError(path_ + ": the device does not offer the frame format");
      return fail(nullptr);
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = static_cast<uint32_t>(property.width);
    fmt.fmt.pix.height = static_cast<uint32_t>(property.height);
    fmt.fmt.pix.pixelformat = *fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (ops.Ioctl(fd, VIDIOC_S_FMT, &fmt) < 0) return fail("VIDIOC_S_FMT");
    // A driver that adjusts the request would deliver frames the decoder cannot read.
    if (fmt.fmt.pix.width != static_cast<uint32_t>(property.width) ||
        fmt.fmt.pix.height != static_cast<uint32_t>(property.height) ||
        fmt.fmt.pix.pixelformat != *fourcc) {
      SetLastError("VIDIOC_S_FMT on " + path_ + ": the device answered " +
                   std::to_string(fmt.fmt.pix.width) + "x" + std::to_string(fmt.fmt.pix.height) +
                   " instead of " + std::to_string(property.width) + "x" +
                   std::to_string(property.height));
      return fail(nullptr);
    }
    uint32_t bpl = fmt.fmt.pix.bytesperline;
    if (property.frameFormat != AVBindFrameFormatMJPEG) {
      const uint32_t packed_row = property.frameFormat == AVBindFrameFormatYUY2 ||
                                          property.frameFormat == AVBindFrameFormatUYVY
                                      ? 2 * fmt.fmt.pix.width
                                      : fmt.fmt.pix.width;
      if (bpl == 0) bpl = packed_row;
      if (bpl < packed_row || bpl > 4 * packed_row ||
          (property.frameFormat == AVBindFrameFormatI420 && bpl % 2 != 0)) {
        SetLastError("VIDIOC_S_FMT on " + path_ + ": unusable line length " + std::to_string(bpl));
        return fail(nullptr);
      }
    }

    const float granted = SetRate(ops, fd, *fourcc, property);

    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (ops.Ioctl(fd, VIDIOC_REQBUFS, &req) < 0) return fail("VIDIOC_REQBUFS");
    if (req.count == 0) {
      SetLastError("VIDIOC_REQBUFS on " + path_ + ": no buffers granted");
      return fail(nullptr);
    }
    const uint32_t count = std::min<uint32_t>(req.count, 32);
    for (uint32_t i = 0; i < count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (ops.Ioctl(fd, VIDIOC_QUERYBUF, &buf) < 0) return fail("VIDIOC_QUERYBUF");
      void* data = ops.Mmap(buf.length, fd, static_cast<off_t>(buf.m.offset));
      if (data == MAP_FAILED) return fail("mmap");
      buffers.push_back({data, buf.length});
      if (ops.Ioctl(fd, VIDIOC_QBUF, &buf) < 0) return fail("VIDIOC_QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ops.Ioctl(fd, VIDIOC_STREAMON, &type) < 0) return fail("VIDIOC_STREAMON");
    *out = std::make_unique<V4L2Capture>(ops, path_, fd, property, bpl, granted, std::move(buffers),
                                         callback, user_data);
    return nullptr;
  }

 private:
  // Asks for the setting's frame interval and returns the rate the driver granted (0 when it
  // does not say). A device without frame-interval control keeps its own rate.
  float SetRate(V4L2Ops& ops, int fd, uint32_t fourcc, const AVBindMediaProperty& property) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ops.Ioctl(fd, VIDIOC_G_PARM, &parm) < 0) return 0;
    if (property.frameRate > 0 && (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0) {
      if (std::optional<v4l2_fract> interval =
              IntervalFor(ops, fd, fourcc, static_cast<uint32_t>(property.width),
                          static_cast<uint32_t>(property.height), property.frameRate)) {
        v4l2_streamparm set{};
        set.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        set.parm.capture.timeperframe = *interval;
        if (ops.Ioctl(fd, VIDIOC_S_PARM, &set) == 0) {
          parm = {};
          parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
          if (ops.Ioctl(fd, VIDIOC_G_PARM, &parm) < 0) return 0;
        }
      }
    }
    return RateOf(parm.parm.capture.timeperframe);
  }

  static void AddSizes(V4L2Ops& ops, int fd, uint32_t fourcc, AVBindFrameFormat format,
                       std::vector<AVBindMediaProperty>& out) {
    auto add = [&](uint32_t w, uint32_t h) {
      if (out.size() < AVBindMaxProperties && UsableSize(w, h)) {
        const std::optional<v4l2_fract> interval = ShortestInterval(ops, fd, fourcc, w, h);
        out.push_back({static_cast<int32_t>(w), static_cast<int32_t>(h), format,
                       interval ? RateOf(*interval) : 0.0f});
      }
    };
    for (uint32_t j = 0; j < kMaxEnumIndex && out.size() < AVBindMaxProperties; ++j) {
      v4l2_frmsizeenum size{};
      size.index = j;
      size.pixel_format = fourcc;
      if (ops.Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        add(size.discrete.width, size.discrete.height);
        continue;
      }
      const v4l2_frmsize_stepwise& s = size.stepwise;
      for (const auto& [w, h] : kCommonSizes) {
        if (OnGrid(w, s.min_width, s.max_width, s.step_width) &&
            OnGrid(h, s.min_height, s.max_height, s.step_height)) {
          add(w, h);
        }
      }
      break;  // a range is the only entry
    }
  }

  std::string path_;
  std::string uid_;
  std::string bus_;
};

}  // namespace

V4L2Ops& SystemV4L2Ops() {
  static SystemOps ops;
  return ops;
}

V4L2Ops* SetV4L2OpsForTesting(V4L2Ops* ops) {
  return g_test_ops.exchange(ops, std::memory_order_acq_rel);
}

std::vector<std::unique_ptr<Source>> ListV4L2Sources(size_t limit) {
  V4L2Ops& ops = Ops();
  std::vector<std::unique_ptr<Source>> out;
  std::set<std::string> seen;
  for (const std::string& path : ops.DevicePaths()) {
    if (out.size() >= limit) break;
    const int fd = ops.Open(path);
    if (fd < 0) {
      // A node that this user may not open is listed under its path, so that opening it says
      // why it fails rather than the camera going unseen.
      if ((errno == EACCES || errno == EPERM) && seen.insert(path).second) {
        out.push_back(std::make_unique<V4L2Source>(path, CutUID(path), std::string()));
      }
      continue;
    }
    v4l2_capability cap{};
    const bool queried = ops.Ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    ops.Close(fd);
    if (!queried) continue;
    const uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) continue;
    const std::string bus = ReadField(cap.bus_info, sizeof cap.bus_info);
    const std::string base = bus + " " + ReadField(cap.card, sizeof cap.card);
    std::string uid = CutUID(base);
    for (int k = 2; seen.count(uid) != 0; ++k) {
      const std::string suffix = " (" + std::to_string(k) + ")";
      uid = CutUID(base).substr(0, AVBindMaxUIDLength - suffix.size()) + suffix;
    }
    seen.insert(uid);
    out.push_back(std::make_unique<V4L2Source>(path, std::move(uid), bus));
  }
  return out;
}

}  // namespace lumora::avfoundation::internal
#endif
