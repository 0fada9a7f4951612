// A scripted ALSA capture device for tests of the ALSA microphone.
//
// Devices are described by `FakePcm`: the accesses, formats, rates and channel range their
// configuration space holds. Reads are scripted with `Push`: frames of raw bytes, handed out over
// as many reads as the driver asks for, or an error code that one read (or wait) returns. With the
// script empty, `Wait` waits (up to its timeout) for more. Every device call is logged in `calls`.
// Install with `ScopedFakeAlsa`.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lumora/pkg/driver/microphone/alsa.h"

namespace lumora::microphone::testing {

struct FakePcm {
  std::string name = "hw:0,0";
  std::string label = "Fake Card: Fake PCM (hw:0,0)";
  std::set<snd_pcm_access_t> accesses = {SND_PCM_ACCESS_RW_INTERLEAVED};
  std::set<snd_pcm_format_t> formats = {SND_PCM_FORMAT_S16_LE};
  std::set<unsigned> rates = {48000};
  unsigned minChannels = 1;
  unsigned maxChannels = 2;
  int openError = 0;  // Open fails with it when set
};

class FakeAlsa final : public AlsaOps {
 public:
  std::vector<FakePcm> devices;

  // Queues raw bytes (whole frames of the configured setting) for the reads.
  void Push(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mu_);
    script_.emplace_back(std::move(bytes));
    cv_.notify_all();
  }
  // Queues an error for the next read that reaches it.
  void PushError(int err) {
    std::lock_guard lock(mu_);
    script_.emplace_back(err);
    cv_.notify_all();
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until the script is used up.
  bool WaitDrained(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return script_.empty(); });
  }

  std::vector<AlsaDevice> CaptureDevices() override {
    std::vector<AlsaDevice> out;
    for (const FakePcm& d : devices) out.push_back({d.name, d.label});
    return out;
  }

  int Open(const std::string& name, AlsaPcm** out) override {
    std::lock_guard lock(mu_);
    calls_.push_back("open " + name);
    for (FakePcm& d : devices) {
      if (d.name != name) continue;
      if (d.openError != 0) return d.openError;
      *out = reinterpret_cast<AlsaPcm*>(&d);
      return 0;
    }
    return -ENOENT;
  }

  int Close(AlsaPcm* pcm) override {
    std::lock_guard lock(mu_);
    calls_.push_back("close " + of(pcm).name);
    return 0;
  }

  int ChannelsRange(AlsaPcm* pcm, unsigned* min, unsigned* max) override {
    *min = of(pcm).minChannels;
    *max = of(pcm).maxChannels;
    return 0;
  }

  int Test(AlsaPcm* pcm, const AlsaSetting& s) override {
    const FakePcm& d = of(pcm);
    const bool ok = d.accesses.contains(s.access) && d.formats.contains(s.format) &&
                    d.rates.contains(s.rate) && s.channels >= d.minChannels &&
                    s.channels <= d.maxChannels;
    return ok ? 0 : -EINVAL;
  }

  int Configure(AlsaPcm* pcm, const AlsaSetting& s, unsigned long periodFrames) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("configure {} {} {} {} {} {}", of(pcm).name,
                                 snd_pcm_access_name(s.access), snd_pcm_format_name(s.format),
                                 s.channels, s.rate, periodFrames));
    if (Test(pcm, s) != 0) return -EINVAL;
    setting_ = s;
    return 0;
  }

  int Wait(AlsaPcm*, int timeoutMs) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !script_.empty(); }))
      return 0;
    return 1;
  }

  long ReadInterleaved(AlsaPcm*, void* buf, unsigned long frames) override {
    std::lock_guard lock(mu_);
    calls_.push_back("readi");
    return Take(frames, [&](size_t frame, const uint8_t* src) {
      std::memcpy(static_cast<uint8_t*>(buf) + frame * FrameBytes(), src, FrameBytes());
    });
  }

  // The scripted bytes are frames in interleaved order; they are spread over the channels' buffers.
  long ReadNonInterleaved(AlsaPcm*, void** bufs, unsigned long frames) override {
    std::lock_guard lock(mu_);
    calls_.push_back("readn");
    const size_t sample = FrameBytes() / setting_.channels;
    return Take(frames, [&](size_t frame, const uint8_t* src) {
      for (unsigned ch = 0; ch < setting_.channels; ++ch) {
        std::memcpy(static_cast<uint8_t*>(bufs[ch]) + frame * sample, src + ch * sample, sample);
      }
    });
  }

  int Recover(AlsaPcm*, int err) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("recover {}", err));
    return err == -ENODEV ? err : 0;
  }

 private:
  static FakePcm& of(AlsaPcm* pcm) { return *reinterpret_cast<FakePcm*>(pcm); }

  size_t FrameBytes() const {
    const size_t sample = snd_pcm_format_physical_width(setting_.format) / 8;
    return sample * setting_.channels;
  }

  // Hands out up to `frames` frames of the script's first entry, or its error.
  template <typename Copy>
  long Take(unsigned long frames, Copy copy) {
    if (script_.empty()) return -EAGAIN;
    auto& front = script_.front();
    if (const int* err = std::get_if<int>(&front)) {
      const int e = *err;
      script_.pop_front();
      cv_.notify_all();
      return e;
    }
    auto& bytes = std::get<std::vector<uint8_t>>(front);
    const size_t have = (bytes.size() - used_) / FrameBytes();
    const size_t n = std::min<size_t>(have, frames);
    for (size_t i = 0; i < n; ++i) copy(i, bytes.data() + used_ + i * FrameBytes());
    used_ += n * FrameBytes();
    if (used_ == bytes.size()) {
      script_.pop_front();
      used_ = 0;
      cv_.notify_all();
    }
    return static_cast<long>(n);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::variant<std::vector<uint8_t>, int>> script_;
  size_t used_ = 0;  // bytes of the first entry handed out
  std::vector<std::string> calls_;
  AlsaSetting setting_;
};

// Installs a fake for the life of the scope.
class ScopedFakeAlsa {
 public:
  explicit ScopedFakeAlsa(FakeAlsa& fake) : previous_(SetAlsaOpsForTesting(&fake)) {}
  ~ScopedFakeAlsa() { SetAlsaOpsForTesting(previous_); }
  ScopedFakeAlsa(const ScopedFakeAlsa&) = delete;
  ScopedFakeAlsa& operator=(const ScopedFakeAlsa&) = delete;

 private:
  AlsaOps* previous_;
};

}  // namespace lumora::microphone::testing
