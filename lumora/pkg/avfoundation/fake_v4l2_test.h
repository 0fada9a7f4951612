// A scripted V4L2 device for tests of the V4L2 backend and of the session binding over it.
//
// Nodes are described by `FakeNode`; the capture side keeps real buffers and a real pipe per open
// descriptor, so the backend's poll works as on a device: one byte in the pipe per filled buffer.
// The test fills buffers with `Deliver`, makes the next dequeue fail with `FailDequeue`, and waits
// for the backend with `WaitQueued`. Install with `ScopedFakeV4L2`.
#pragma once

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lumora/pkg/avfoundation/v4l2_linux.h"

namespace lumora::avfoundation::testing {

struct FakeFormat {
  uint32_t fourcc;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;  // discrete sizes
  std::optional<v4l2_frmsize_stepwise> range;        // instead of sizes
  // Frame intervals of every size: discrete ones, or a stepwise range instead; none at all makes
  // VIDIOC_ENUM_FRAMEINTERVALS fail.
  std::vector<v4l2_fract> intervals = {};
  std::optional<v4l2_frmival_stepwise> interval_range = std::nullopt;
};

struct FakeNode {
  std::string card = "Fake Camera";
  std::string bus = "usb-fake-1";
  uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<FakeFormat> formats;
  uint32_t row_padding = 0;  // bytes per line beyond the packed row
  bool adjust_size = false;  // S_FMT answers with another size
  int number = -1;           // the N of /dev/videoN; -1 for the node's index
  int open_errno = 0;        // Open fails with it
  int set_format_errno = 0;  // S_FMT fails with it
  // Frame-interval control (V4L2_CAP_TIMEPERFRAME), the interval in force, and the one S_PARM
  // grants whatever is asked (none: what is asked).
  bool timeperframe = true;
  v4l2_fract interval = {1, 30};
  std::optional<v4l2_fract> grant = std::nullopt;
};

class FakeV4L2 final : public internal::V4L2Ops {
 public:
  std::vector<FakeNode> nodes;

  // Fills the next queued buffer with `bytes`; false when the backend has none queued.
  bool Deliver(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mu_);
    Stream* s = Streaming();
    if (s == nullptr || s->queued.empty()) return false;
    const uint32_t i = s->queued.front();
    s->queued.pop_front();
    std::vector<uint8_t>& b = s->buffers[i];
    const size_t n = std::min(bytes.size(), b.size());
    if (n > 0) std::memcpy(b.data(), bytes.data(), n);
    s->done.push_back({i, static_cast<uint32_t>(n)});
    Signal(*s);
    return true;
  }

  // Makes the next dequeue fail with `err` and wakes the backend.
  void FailDequeue(int err) {
    std::lock_guard lock(mu_);
    fail_errno_ = err;
    if (Stream* s = Streaming()) Signal(*s);
  }

  // The node goes away under a running stream: its descriptor reports a hang-up to poll.
  void HangUp() {
    std::lock_guard lock(mu_);
    if (Stream* s = Streaming(); s != nullptr && s->write_end >= 0) {
      close(s->write_end);
      s->write_end = -1;
    }
  }

  // Waits until `n` buffers are queued for capture.
  bool WaitQueued(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      Stream* s = Streaming();
      return s != nullptr && s->queued.size() == n;
    });
  }

  // The index of the streaming buffer whose bytes hold [p, p + n), or none: a frame handed over
  // from there was not copied.
  std::optional<size_t> BufferHolding(const void* p, size_t n) {
    std::lock_guard lock(mu_);
    Stream* s = Streaming();
    if (s == nullptr) return std::nullopt;
    const auto at = reinterpret_cast<uintptr_t>(p);
    for (size_t i = 0; i < s->buffers.size(); ++i) {
      const auto begin = reinterpret_cast<uintptr_t>(s->buffers[i].data());
      if (at >= begin && at - begin + n <= s->buffers[i].size()) return i;
    }
    return std::nullopt;
  }

  // Waits until the backend has dequeued every filled buffer and at least `n` are queued for
  // capture (it may still hold one while its callback runs).
  bool WaitTaken(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      Stream* s = Streaming();
      return s != nullptr && s->done.empty() && s->queued.size() >= n;
    });
  }

  // Buffers queued for capture now.
  size_t queued() {
    std::lock_guard lock(mu_);
    Stream* s = Streaming();
    return s != nullptr ? s->queued.size() : 0;
  }

  // Counters of calls, for checks that nothing was touched.
  int opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  int set_formats() {
    std::lock_guard lock(mu_);
    return set_formats_;
  }
  int open_fds() {
    std::lock_guard lock(mu_);
    return static_cast<int>(fds_.size());
  }
  // Bytes per line that S_FMT reported last.
  uint32_t bytes_per_line() {
    std::lock_guard lock(mu_);
    return last_bpl_;
  }

  std::vector<std::string> DevicePaths() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (size_t i = 0; i < nodes.size(); ++i) out.push_back(PathOf(i));
    return out;
  }

  // Nodes come and go between listings (hot-plugging) under the fake's lock.
  void SetNodes(std::vector<FakeNode> n) {
    std::lock_guard lock(mu_);
    nodes = std::move(n);
    asked_.reset();
  }

  // The interval that the latest S_PARM asked for.
  std::optional<v4l2_fract> asked_interval() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  int Open(const std::string& path) override {
    std::lock_guard lock(mu_);
    ++opens_;
    size_t node = nodes.size();
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (PathOf(i) == path) node = i;
    }
    if (node >= nodes.size()) return errno = ENOENT, -1;
    if (nodes[node].open_errno != 0) return errno = nodes[node].open_errno, -1;
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    Stream s;
    s.node = node;
    s.write_end = p[1];
    fds_[p[0]] = std::move(s);
    return p[0];
  }

  int Close(int fd) override {
    std::lock_guard lock(mu_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return errno = EBADF, -1;
    if (it->second.write_end >= 0) close(it->second.write_end);
    close(fd);
    fds_.erase(it);
    cv_.notify_all();
    return 0;
  }

  void* Mmap(size_t length, int fd, off_t offset) override {
    std::lock_guard lock(mu_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return MAP_FAILED;
    const size_t i = static_cast<size_t>(offset) / kOffsetStep;
    if (i >= it->second.buffers.size() || length > it->second.buffers[i].size()) return MAP_FAILED;
    return it->second.buffers[i].data();
  }

  int Munmap(void*, size_t) override { return 0; }

  int Poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    {
      std::lock_guard lock(mu_);
      ++polls_;
      cv_.notify_all();
    }
    return poll(fds, count, timeout_ms);
  }

  // Polls of the capture thread since the latest stream started. The thread counts a poll before
  // it waits in it, so once a frame has arrived, the next count means the thread handled it (the
  // callback returned, late frames were discarded) and waits again.
  int polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }
  bool WaitPolls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return polls_ >= n; });
  }

  // Delivers a frame and waits until the capture thread has handled it and waits again.
  bool DeliverAndSettle(std::span<const uint8_t> bytes) {
    if (!WaitPolls(1)) return false;
    const int before = polls();
    return Deliver(bytes) && WaitPolls(before + 1);
  }

  int Ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard lock(mu_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return errno = EBADF, -1;
    Stream& s = it->second;
    if (s.node >= nodes.size()) return errno = ENODEV, -1;
    FakeNode& node = nodes[s.node];
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        *cap = {};
        std::memcpy(cap->card, node.card.data(), std::min(node.card.size(), sizeof cap->card - 1));
        std::memcpy(cap->bus_info, node.bus.data(),
                    std::min(node.bus.size(), sizeof cap->bus_info - 1));
        cap->capabilities = node.caps | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = node.caps;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        if (d->index >= node.formats.size()) return errno = EINVAL, -1;
        d->pixelformat = node.formats[d->index].fourcc;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* f = static_cast<v4l2_frmsizeenum*>(arg);
        const FakeFormat* format = Find(node, f->pixel_format);
        if (format == nullptr) return errno = EINVAL, -1;
        if (format->range) {
          if (f->index != 0) return errno = EINVAL, -1;
          f->type = V4L2_FRMSIZE_TYPE_STEPWISE;
          f->stepwise = *format->range;
          return 0;
        }
        if (f->index >= format->sizes.size()) return errno = EINVAL, -1;
        f->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        f->discrete.width = format->sizes[f->index].first;
        f->discrete.height = format->sizes[f->index].second;
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* f = static_cast<v4l2_frmivalenum*>(arg);
        const FakeFormat* format = Find(node, f->pixel_format);
        if (format == nullptr) return errno = EINVAL, -1;
        if (format->interval_range) {
          if (f->index != 0) return errno = EINVAL, -1;
          f->type = V4L2_FRMIVAL_TYPE_STEPWISE;
          f->stepwise = *format->interval_range;
          return 0;
        }
        if (f->index >= format->intervals.size()) return errno = EINVAL, -1;
        f->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        f->discrete = format->intervals[f->index];
        return 0;
      }
      case VIDIOC_G_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        p->parm.capture = {};
        p->parm.capture.capability = node.timeperframe ? V4L2_CAP_TIMEPERFRAME : 0;
        p->parm.capture.timeperframe = node.interval;
        return 0;
      }
      case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        if (!node.timeperframe) return errno = EINVAL, -1;
        asked_ = p->parm.capture.timeperframe;
        node.interval = node.grant ? *node.grant : p->parm.capture.timeperframe;
        p->parm.capture.timeperframe = node.interval;
        return 0;
      }
      case VIDIOC_S_FMT: {
        ++set_formats_;
        if (node.set_format_errno != 0) return errno = node.set_format_errno, -1;
        auto* f = static_cast<v4l2_format*>(arg);
        if (Find(node, f->fmt.pix.pixelformat) == nullptr) return errno = EINVAL, -1;
        if (node.adjust_size) f->fmt.pix.width += 2;
        const uint32_t packed = (f->fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV ||
                                 f->fmt.pix.pixelformat == V4L2_PIX_FMT_UYVY)
                                    ? 2 * f->fmt.pix.width
                                    : f->fmt.pix.width;
        f->fmt.pix.bytesperline = packed + node.row_padding;
        last_bpl_ = f->fmt.pix.bytesperline;
        const bool planar420 = packed == f->fmt.pix.width;
        f->fmt.pix.sizeimage =
            f->fmt.pix.bytesperline * f->fmt.pix.height * (planar420 ? 3 : 2) / (planar420 ? 2 : 1);
        if (f->fmt.pix.pixelformat == V4L2_PIX_FMT_MJPEG) {
          f->fmt.pix.bytesperline = 0;
          f->fmt.pix.sizeimage = f->fmt.pix.width * f->fmt.pix.height * 2 + (1 << 16);
        }
        s.sizeimage = f->fmt.pix.sizeimage;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        s.buffers.assign(r->count, std::vector<uint8_t>(s.sizeimage));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= s.buffers.size()) return errno = EINVAL, -1;
        b->length = static_cast<uint32_t>(s.buffers[b->index].size());
        b->m.offset = b->index * kOffsetStep;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= s.buffers.size()) return errno = EINVAL, -1;
        s.queued.push_back(b->index);
        cv_.notify_all();
        return 0;
      }
      case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (fail_errno_ != 0) {
          errno = fail_errno_;
          return -1;
        }
        if (s.done.empty()) return errno = EAGAIN, -1;
        char token;
        (void)!read(fd, &token, 1);
        auto [index, used] = s.done.front();
        s.done.pop_front();
        b->index = index;
        b->bytesused = used;
        b->flags = 0;
        cv_.notify_all();
        return 0;
      }
      case VIDIOC_STREAMON:
        s.streaming = true;
        polls_ = 0;
        cv_.notify_all();
        return 0;
      case VIDIOC_STREAMOFF:
        s.streaming = false;
        return 0;
      default:
        return errno = ENOTTY, -1;
    }
  }

 private:
  static constexpr size_t kOffsetStep = 1 << 24;

  struct Stream {
    size_t node = 0;
    int write_end = -1;
    uint32_t sizeimage = 0;
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued;
    std::deque<std::pair<uint32_t, uint32_t>> done;  // index, bytes used
    bool streaming = false;
  };

  std::string PathOf(size_t i) const {
    const int n = nodes[i].number >= 0 ? nodes[i].number : static_cast<int>(i);
    return "/dev/video" + std::to_string(n);
  }

  static const FakeFormat* Find(const FakeNode& node, uint32_t fourcc) {
    for (const FakeFormat& f : node.formats) {
      if (f.fourcc == fourcc) return &f;
    }
    return nullptr;
  }

  Stream* Streaming() {
    for (auto& [fd, s] : fds_) {
      if (s.streaming) return &s;
    }
    return nullptr;
  }

  static void Signal(Stream& s) {
    const char token = 1;
    (void)!write(s.write_end, &token, 1);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Stream> fds_;
  int opens_ = 0;
  int polls_ = 0;
  int set_formats_ = 0;
  int fail_errno_ = 0;
  uint32_t last_bpl_ = 0;
  std::optional<v4l2_fract> asked_;
};

// Installs a fake for the life of the scope, with the virtual camera disabled.
class ScopedFakeV4L2 {
 public:
  explicit ScopedFakeV4L2(FakeV4L2& fake) : previous_(internal::SetV4L2OpsForTesting(&fake)) {
    unsetenv("LUMORA_VIRTUAL_CAMERA");
  }
  ~ScopedFakeV4L2() { internal::SetV4L2OpsForTesting(previous_); }
  ScopedFakeV4L2(const ScopedFakeV4L2&) = delete;
  ScopedFakeV4L2& operator=(const ScopedFakeV4L2&) = delete;

 private:
  internal::V4L2Ops* previous_;
};

// A node with YUYV and NV12 at the given sizes.
inline FakeNode YUYVAndNV12Node(std::vector<std::pair<uint32_t, uint32_t>> sizes) {
  FakeNode n;
  n.formats = {{V4L2_PIX_FMT_YUYV, sizes, std::nullopt}, {V4L2_PIX_FMT_NV12, sizes, std::nullopt}};
  for (FakeFormat& f : n.formats) f.intervals = {{1, 30}, {1, 15}};
  return n;
}

// `tight` with every row of every plane padded to the device's stride, as the device stores it.
inline std::vector<uint8_t> PadRows(std::span<const uint8_t> tight, AVBindFrameFormat format,
                                    size_t w, size_t h, size_t padding) {
  struct Plane {
    size_t row, rows, pad;
  };
  std::vector<Plane> planes;
  switch (format) {
    case AVBindFrameFormatYUY2:
    case AVBindFrameFormatUYVY:
      planes = {{2 * w, h, padding}};
      break;
    case AVBindFrameFormatNV21:
      planes = {{w, h, padding}, {w, h / 2, padding}};
      break;
    case AVBindFrameFormatI420:
      planes = {{w, h, padding}, {w / 2, h / 2, padding / 2}, {w / 2, h / 2, padding / 2}};
      break;
    case AVBindFrameFormatMJPEG:
      return {tight.begin(), tight.end()};
  }
  std::vector<uint8_t> out;
  size_t at = 0;
  for (const Plane& p : planes) {
    for (size_t r = 0; r < p.rows; ++r) {
      out.insert(out.end(), tight.begin() + at, tight.begin() + at + p.row);
      out.insert(out.end(), p.pad, 0xEE);
      at += p.row;
    }
  }
  return out;
}

}  // namespace lumora::avfoundation::testing
