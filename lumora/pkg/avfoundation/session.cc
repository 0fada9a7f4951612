#include "lumora/pkg/avfoundation/session.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "lumora/base/queue.h"
#include "lumora/base/stream.h"

namespace lumora::avfoundation {
namespace {

constexpr std::pair<const char*, AVBindFrameFormat> kFormats[] = {
    {frame::FormatI420, AVBindFrameFormatI420},   {frame::FormatNV21, AVBindFrameFormatNV21},
    {frame::FormatYUY2, AVBindFrameFormatYUY2},   {frame::FormatUYVY, AVBindFrameFormatUYVY},
    {frame::FormatMJPEG, AVBindFrameFormatMJPEG},
};

// The status text, and the cause when the native side names one.
Error NativeError(STATUS status) {
  const char* cause = AVBindLastError();
  if (cause == nullptr || *cause == '\0') return NewError(status);
  return Errorf("{}: {}", status, cause);
}

}  // namespace

std::optional<AVBindFrameFormat> frameFormatToAVBind(const frame::Format& format) {
  for (const auto& [name, value] : kFormats) {
    if (format == name) return value;
  }
  return std::nullopt;
}

std::optional<frame::Format> frameFormatFromAVBind(AVBindFrameFormat format) {
  for (const auto& [name, value] : kFormats) {
    if (format == value) return frame::Format(name);
  }
  return std::nullopt;
}

Expected<std::vector<Device>> Devices(MediaType mediaType) {
  // The native table is overwritten by every listing.
  static std::mutex mu;
  std::lock_guard lock(mu);
  PAVBindDevice devices = nullptr;
  int n = 0;
  if (STATUS status = AVBindDevices(static_cast<AVBindMediaType>(mediaType), &devices, &n)) {
    return Unexpected(NativeError(status));
  }
  std::vector<Device> out;
  n = std::clamp(n, 0, static_cast<int>(AVBindMaxDevices));
  for (int i = 0; i < n; ++i) {
    Device d;
    d.cDevice = devices[i];
    d.UID.assign(d.cDevice.uid, strnlen(d.cDevice.uid, AVBindMaxUIDLength));
    const char* node = nullptr;
    const char* bus = nullptr;
    if (mediaType == Video && AVBindDeviceLocation(i, &node, &bus) == nullptr) {
      d.Node = node;
      d.Bus = bus;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The queue of one frame, and why the reader ended. Shared by the reader and the registry, so a
// capture that delivers while the reader goes away still has a live queue.
struct ReadCloser::Chan final : Sink {
  base::Queue<std::vector<uint8_t>> queue{1};
  std::atomic<handleID> id{0};
  std::mutex mu;
  Error end;
  // Storage of frames given back, for the next frames (at most kSpareFrames).
  std::mutex spare_mu;
  std::vector<std::vector<uint8_t>> spare;

  // Copies the frame, into spare storage when there is some.
  void Deliver(std::span<const uint8_t> bytes, Error err) override {
    if (err) {
      End(std::move(err), /*drop_waiting=*/false);
      return;
    }
    std::vector<uint8_t> frame = Storage();
    frame.assign(bytes.begin(), bytes.end());
    HandOver(std::move(frame));
  }

  // Waits while a frame is unread; fails at once when the reader has ended.
  void HandOver(std::vector<uint8_t> frame) override { (void)queue.Send(std::move(frame)); }

  std::vector<uint8_t> Storage() override {
    std::lock_guard lock(spare_mu);
    if (spare.empty()) return {};
    std::vector<uint8_t> frame = std::move(spare.back());
    spare.pop_back();
    return frame;
  }

  void Recycle(std::vector<uint8_t> frame) {
    std::lock_guard lock(spare_mu);
    if (spare.size() < kSpareFrames && frame.capacity() > 0) spare.push_back(std::move(frame));
  }

  // Idempotent: the first reason wins. The handle goes first, so a reader seen to have ended is
  // no longer registered. A frame still waiting is kept for the reader when the capture ended by
  // itself (it may be a file's last), and dropped when the reader or session was closed.
  void End(Error err, bool drop_waiting) {
    Handles().Unregister(id.load());
    {
      std::lock_guard lock(mu);
      if (!end) end = std::move(err);
    }
    queue.Close();
    if (drop_waiting) {
      while (queue.TryReceive()) {
      }
    }
  }

  Error Reason() {
    std::lock_guard lock(mu);
    return end ? end : base::ErrEOF;
  }
};

ReadCloser::ReadCloser(std::function<void()> on_close)
    : dataChan(std::make_shared<Chan>()), onClose(std::move(on_close)) {}

std::shared_ptr<ReadCloser> newReadCloser(std::function<void()> onClose) {
  std::shared_ptr<ReadCloser> r(new ReadCloser(std::move(onClose)));
  r->id = Handles().Register(r->dataChan);
  r->dataChan->id.store(r->id);
  return r;
}

ReadCloser::~ReadCloser() { (void)Close(); }

ReadResult<std::vector<uint8_t>> ReadCloser::Read() {
  if (std::optional<std::vector<uint8_t>> frame = dataChan->queue.Receive()) {
    return {std::move(*frame), NoRelease, Error()};
  }
  return {{}, NoRelease, dataChan->Reason()};
}

void ReadCloser::End(Error err) { dataChan->End(std::move(err), /*drop_waiting=*/true); }

void ReadCloser::Recycle(std::vector<uint8_t> frame) { dataChan->Recycle(std::move(frame)); }

Error ReadCloser::Close() {
  // The queue closes first: a capture thread blocked on it is released before onClose waits for
  // that thread to stop.
  End(base::ErrEOF);
  std::call_once(closeOnce, [this] {
    if (onClose) onClose();
  });
  return Error();
}

struct Session::Native {
  std::mutex mu;
  PAVBindSession cSession = nullptr;
};

Session::Session() : native_(std::make_shared<Native>()) {}

Session::~Session() { (void)Close(); }

Expected<std::unique_ptr<Session>> NewSession(const Device& device) {
  std::unique_ptr<Session> s(new Session());
  PAVBindSession c = nullptr;
  if (STATUS status = AVBindSessionInit(device.cDevice, &c)) return Unexpected(NativeError(status));
  s->device_ = device;
  s->native_->cSession = c;
  return s;
}

std::vector<prop::Media> Session::Properties() {
  std::vector<prop::Media> out;
  std::lock_guard lock(native_->mu);
  if (native_->cSession == nullptr) return out;
  PAVBindMediaProperty props = nullptr;
  int n = 0;
  if (AVBindSessionProperties(native_->cSession, &props, &n) != nullptr) return out;
  n = std::clamp(n, 0, static_cast<int>(AVBindMaxProperties));
  for (int i = 0; i < n; ++i) {
    std::optional<frame::Format> format = frameFormatFromAVBind(props[i].frameFormat);
    if (!format) continue;
    prop::Media m;
    m.Video.Width = props[i].width;
    m.Video.Height = props[i].height;
    m.Video.FrameFormat = std::move(*format);
    if (props[i].frameRate > 0) m.Video.FrameRate = props[i].frameRate;
    out.push_back(std::move(m));
  }
  return out;
}

Expected<std::shared_ptr<ReadCloser>> Session::Open(const prop::Media& p) {
  const std::optional<AVBindFrameFormat> format = frameFormatToAVBind(p.Video.FrameFormat);
  if (!format) return Unexpected(errUnsupportedFrameFormat);
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (p.Video.Width < 0 || p.Video.Width > kMax || p.Video.Height < 0 || p.Video.Height > kMax) {
    return Unexpected(Errorf("frame size {}x{} out of range", p.Video.Width, p.Video.Height));
  }
  std::shared_ptr<Native> native = native_;
  std::shared_ptr<ReadCloser> reader = newReadCloser([native] {
    std::lock_guard lock(native->mu);
    if (native->cSession != nullptr) (void)AVBindSessionClose(native->cSession);
  });
  const AVBindMediaProperty property{static_cast<int32_t>(p.Video.Width),
                                     static_cast<int32_t>(p.Video.Height), *format,
                                     p.Video.FrameRate > 0 ? p.Video.FrameRate : 0};
  STATUS status;
  Error err;
  {
    std::lock_guard lock(native_->mu);
    status = AVBindSessionOpen(native_->cSession, property, onDataBridge, &reader->id);
    if (status != nullptr) {
      err = NativeError(status);
    } else {
      float granted = 0;
      if (AVBindSessionFrameRate(native_->cSession, &granted) == nullptr && granted > 0) {
        reader->frameRate = granted;
      }
    }
  }
  if (status != nullptr) {
    // Nothing started, and a capture already running must not be stopped by this reader.
    reader->onClose = nullptr;
    reader->End(base::ErrEOF);
    return Unexpected(std::move(err));
  }
  std::erase_if(readers_, [](const std::weak_ptr<ReadCloser>& w) { return w.expired(); });
  readers_.push_back(reader);
  return reader;
}

Error Session::Close() {
  for (const std::weak_ptr<ReadCloser>& w : readers_) {
    if (std::shared_ptr<ReadCloser> r = w.lock()) r->End(base::ErrEOF);
  }
  readers_.clear();
  std::lock_guard lock(native_->mu);
  if (native_->cSession == nullptr) return Error();
  if (STATUS status = AVBindSessionFree(&native_->cSession)) return NativeError(status);
  return Error();
}

namespace {

SinkPtr SinkOf(void* userData) {
  if (userData == nullptr) return nullptr;
  std::optional<SinkPtr> sink = Handles().Lookup(*static_cast<const handleID*>(userData));
  return sink ? *sink : nullptr;
}

}  // namespace

std::vector<uint8_t> FrameStorage(void* userData) {
  SinkPtr sink = SinkOf(userData);
  return sink != nullptr ? sink->Storage() : std::vector<uint8_t>();
}

void HandOverFrame(void* userData, std::vector<uint8_t> frame) {
  if (SinkPtr sink = SinkOf(userData)) sink->HandOver(std::move(frame));
}

}  // namespace lumora::avfoundation

extern "C" void onData(void* userData, void* buf, int len) {
  using namespace lumora::avfoundation;
  if (userData == nullptr) return;
  const handleID id = *static_cast<const handleID*>(userData);
  lumora::Error end;
  std::span<const uint8_t> frame;
  if (len == AVBindCaptureEnded) {
    const char* status = static_cast<const char*>(buf);
    if (status == nullptr) {
      end = lumora::base::ErrEOF;
    } else if (std::strcmp(status, AVBindStatusDisconnected) == 0) {
      end = errDisconnected;
    } else {
      const char* cause = AVBindLastError();
      end = cause != nullptr && *cause != '\0' ? lumora::Errorf("{}: {}", status, cause)
                                               : lumora::NewError(status);
    }
  } else if (len < 0 || (buf == nullptr && len > 0)) {
    return;
  } else {
    // The native buffer is valid only during this call: the sink copies it.
    frame = {static_cast<const uint8_t*>(buf), static_cast<size_t>(len)};
  }
  std::optional<SinkPtr> sink = Handles().Lookup(id);
  if (!sink || *sink == nullptr) return;
  (*sink)->Deliver(frame, std::move(end));
}
