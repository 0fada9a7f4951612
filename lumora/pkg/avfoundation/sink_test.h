// A data callback for tests of the native API: records frames and the end of the capture, and can
// hold the capture thread inside the callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumora/pkg/avfoundation/avfoundation.h"

namespace lumora::avfoundation::testing {

class Sink {
 public:
  // Pass as (Sink::Callback, &sink).
  static void Callback(void* user, void* buf, int len) {
    auto* s = static_cast<Sink*>(user);
    std::unique_lock lock(s->mu_);
    if (len == AVBindCaptureEnded) {
      s->end_ = buf != nullptr ? static_cast<const char*>(buf) : "";
      s->end_cause_ = AVBindLastError();  // the capture thread's cause of that status
      ++s->ends_;
      s->cv_.notify_all();
      return;
    }
    const auto* b = static_cast<const uint8_t*>(buf);
    s->frames_.emplace_back(b, b + len);
    s->addresses_.push_back(buf);
    s->cv_.notify_all();
    s->cv_.wait(lock, [&] { return !s->held_; });
  }

  // Later callbacks wait inside until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  bool WaitFrames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
  }
  // The end's status text ("" for end of stream), once the capture has ended.
  std::optional<std::string> WaitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return ends_ > 0; })) return std::nullopt;
    return end_;
  }

  std::vector<std::vector<uint8_t>> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Where each frame's bytes were when the callback got them.
  std::vector<const void*> addresses() {
    std::lock_guard lock(mu_);
    return addresses_;
  }
  int ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }
  // The cause that the capture thread named with its end status.
  std::string end_cause() {
    std::lock_guard lock(mu_);
    return end_cause_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> frames_;
  std::vector<const void*> addresses_;
  std::string end_;
  std::string end_cause_;
  int ends_ = 0;
  bool held_ = false;
};

}  // namespace lumora::avfoundation::testing
