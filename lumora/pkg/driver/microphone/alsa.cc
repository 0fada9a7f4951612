/*
 * Lists the capture PCMs, probes what each can record and reads audio from them one period at a
 * time. The microphone's Open tests a fixed grid of settings, start configures the PCM and lends
 * it to an alsaSource, and the source's Next fills periods until it is stopped or the device
 * fails. Device calls go through an AlsaOps, which is the real libasound unless a test has
 * installed its own. The microphone owns the PCM, so reading must have ended before release closes
 * it.
 */
#include "lumora/pkg/driver/microphone/alsa.h"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

namespace lumora::microphone {
namespace {

// Rates listed where the device offers them, most common first.
constexpr unsigned kRates[] = {48000, 44100, 32000, 16000, 8000, 96000};
constexpr snd_pcm_access_t kAccesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                          SND_PCM_ACCESS_RW_NONINTERLEAVED};
constexpr snd_pcm_format_t kFormats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S16_BE,
                                         SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_FLOAT_BE};
// Read errors in a row that recovering does not end before the stream is given up.
constexpr int kMaxRecoveries = 16;

// The handle began as a snd_pcm_t that Open cast to the opaque type, so casting it back gives the
// original pointer.
snd_pcm_t* native(AlsaPcm* p) { return reinterpret_cast<snd_pcm_t*>(p); }

// libasound reports failures on standard error by default; ours go into error values.
extern "C" void silentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

class systemAlsaOps final : public AlsaOps {
 public:
  // The handler is process-wide: it also silences libasound messages that other code in the
  // process causes.
  systemAlsaOps() { snd_lib_error_set_handler(silentAlsaErrors); }

  std::vector<AlsaDevice> CaptureDevices() override {
    std::vector<AlsaDevice> out;
    // -1 asks snd_card_next for the first card; it writes -1 again after the last one, which ends
    // the loop. The device loop below works the same way.
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
      snd_ctl_t* ctl = nullptr;
      if (snd_ctl_open(&ctl, fmt::format("hw:{}", card).c_str(), 0) < 0) continue;
      snd_ctl_card_info_t* info;
      snd_ctl_card_info_alloca(&info);
      const std::string cardName =
          snd_ctl_card_info(ctl, info) == 0 ? snd_ctl_card_info_get_name(info) : "card";
      int dev = -1;
      while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
        snd_pcm_info_t* pcm;
        snd_pcm_info_alloca(&pcm);
        snd_pcm_info_set_device(pcm, static_cast<unsigned>(dev));
        snd_pcm_info_set_subdevice(pcm, 0);
        snd_pcm_info_set_stream(pcm, SND_PCM_STREAM_CAPTURE);
        if (snd_ctl_pcm_info(ctl, pcm) < 0) continue;  // no capture stream
        const std::string name = fmt::format("hw:{},{}", card, dev);
        out.push_back(
            {name, fmt::format("{}: {} ({})", cardName, snd_pcm_info_get_name(pcm), name)});
      }
      snd_ctl_close(ctl);
    }
    snd_pcm_t* p = nullptr;
    // "default" is a name from the ALSA configuration, which walking the cards does not turn up,
    // so a trial open decides whether it is listed. Non-blocking mode makes a busy device fail at
    // once instead of holding up the listing.
    if (snd_pcm_open(&p, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) == 0) {
      snd_pcm_close(p);
      out.push_back({"default", "default"});
    }
    return out;
  }

  int Open(const std::string& name, AlsaPcm** out) override {
    snd_pcm_t* p = nullptr;
    // Non-blocking mode also applies to the reads: they return -EAGAIN instead of sleeping, which
    // leaves Wait with its timeout as the place where a capture thread pauses.
    const int rc = snd_pcm_open(&p, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (rc == 0) *out = reinterpret_cast<AlsaPcm*>(p);
    return rc;
  }

  int Close(AlsaPcm* pcm) override { return snd_pcm_close(native(pcm)); }

  int ChannelsRange(AlsaPcm* pcm, unsigned* min, unsigned* max) override {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int rc = snd_pcm_hw_params_any(native(pcm), hw);
    if (rc < 0) return rc;
    if ((rc = snd_pcm_hw_params_get_channels_min(hw, min)) < 0) return rc;
    return snd_pcm_hw_params_get_channels_max(hw, max);
  }

  int Test(AlsaPcm* pcm, const AlsaSetting& s) override {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    return restrict(native(pcm), hw, s);
  }

  int Configure(AlsaPcm* pcm, const AlsaSetting& s, unsigned long periodFrames) override {
    snd_pcm_t* p = native(pcm);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int rc = restrict(p, hw, s);
    if (rc < 0) return rc;
    // restrict only tests the rate, so it still has to be set; the last argument 0 asks for
    // exactly this rate.
    if ((rc = snd_pcm_hw_params_set_rate(p, hw, s.rate, 0)) < 0) return rc;
    snd_pcm_uframes_t period = periodFrames;
    int dir = 0;
    if ((rc = snd_pcm_hw_params_set_period_size_near(p, hw, &period, &dir)) < 0) return rc;
    // The call above writes the granted period back, so the buffer is sized from that: 480 frames
    // ask for a buffer of 1920.
    snd_pcm_uframes_t buffer = 4 * period;
    if ((rc = snd_pcm_hw_params_set_buffer_size_near(p, hw, &buffer)) < 0) return rc;
    if ((rc = snd_pcm_hw_params(p, hw)) < 0) return rc;
    if ((rc = snd_pcm_prepare(p)) < 0) return rc;
    // Next waits before it reads, so capture must already be running; a stream that is only
    // prepared gathers no frames to wait for.
    return snd_pcm_start(p);
  }

  int Wait(AlsaPcm* pcm, int timeoutMs) override { return snd_pcm_wait(native(pcm), timeoutMs); }

  long ReadInterleaved(AlsaPcm* pcm, void* buf, unsigned long frames) override {
    return snd_pcm_readi(native(pcm), buf, frames);
  }

  long ReadNonInterleaved(AlsaPcm* pcm, void** bufs, unsigned long frames) override {
    return snd_pcm_readn(native(pcm), bufs, frames);
  }

  int Recover(AlsaPcm* pcm, int err) override {
    const int rc = snd_pcm_recover(native(pcm), err, 1);
    if (rc < 0) return rc;
    // After an overrun snd_pcm_recover leaves the stream prepared but not running, and the next
    // Wait would then see no frames.
    return snd_pcm_start(native(pcm));
  }

 private:
  // `hw` as the device's whole space narrowed to access, format and channels of `s`, then tested
  // for its rate.
  static int restrict(snd_pcm_t* p, snd_pcm_hw_params_t* hw, const AlsaSetting& s) {
    int rc = snd_pcm_hw_params_any(p, hw);
    if (rc < 0) return rc;
    if ((rc = snd_pcm_hw_params_set_access(p, hw, s.access)) < 0) return rc;
    if ((rc = snd_pcm_hw_params_set_format(p, hw, s.format)) < 0) return rc;
    if ((rc = snd_pcm_hw_params_set_channels(p, hw, s.channels)) < 0) return rc;
    return snd_pcm_hw_params_test_rate(p, hw, s.rate, 0);
  }
};

std::atomic<AlsaOps*> testOps{nullptr};

AlsaOps& ops() {
  AlsaOps* t = testOps.load(std::memory_order_acquire);
  return t != nullptr ? *t : SystemAlsaOps();
}

// The inverse of alsaSettingOf for the formats in kFormats. Another format would come out as
// 16-bit little-endian integers, so extend this together with that list.
prop::Media mediaOf(const AlsaSetting& s) {
  prop::Media m;
  m.Audio.ChannelCount = s.channels;
  m.Audio.SampleRate = s.rate;
  m.Audio.Latency = kLatency;
  const bool isFloat = s.format == SND_PCM_FORMAT_FLOAT_LE || s.format == SND_PCM_FORMAT_FLOAT_BE;
  m.Audio.IsFloat = isFloat;
  m.Audio.SampleSize = isFloat ? 4 : 2;
  m.Audio.IsBigEndian = s.format == SND_PCM_FORMAT_S16_BE || s.format == SND_PCM_FORMAT_FLOAT_BE;
  m.Audio.IsInterleaved = s.access == SND_PCM_ACCESS_RW_INTERLEAVED;
  return m;
}

// Reads periods of `frames_` frames from a PCM it borrows. The overrun counter is shared with the
// microphone, so it stays valid whichever of the two goes first.
class alsaSource final : public periodSource {
 public:
  alsaSource(AlsaOps* ops, AlsaPcm* pcm, std::string name, const prop::Audio& a, size_t frames,
             std::shared_ptr<std::atomic<uint64_t>> overruns)
      : ops_(ops),
        pcm_(pcm),
        name_(std::move(name)),
        interleaved_(a.IsInterleaved),
        channels_(static_cast<size_t>(a.ChannelCount)),
        sampleSize_(a.IsFloat ? 4 : 2),
        frames_(frames),
        overruns_(std::move(overruns)) {}

  // `period` must already hold frames_ * channels_ * sampleSize_ bytes. A stop also returns no
  // error, with the period possibly filled only in part, so the caller has to check `stop` before
  // using the data.
  Error Next(std::vector<uint8_t>& period, const StopSignal& stop) override {
    size_t have = 0;
    int failures = 0;  // in a row
    std::vector<void*> planes(channels_);
    while (have < frames_) {
      if (stop.stopped()) return {};
      const int ready = ops_->Wait(pcm_, static_cast<int>(kStopLatency.count()));
      // A timeout is no failure: going round again checks `stop`, so a silent device delays
      // stopping by about kStopLatency at most.
      if (ready == 0) continue;
      // A negative result of Wait skips the read and takes the same error path below as a failed
      // read.
      long n = ready;
      if (ready > 0) {
        const unsigned long want = frames_ - have;
        if (interleaved_) {
          // With 100 stereo 16-bit frames already read, the next ones go 100 * 2 * 2 = 400 bytes
          // in.
          n = ops_->ReadInterleaved(pcm_, period.data() + have * channels_ * sampleSize_, want);
        } else {
          for (size_t ch = 0; ch < channels_; ++ch) {
            // The channels lie one after another, each `frames_` samples long. With 48 frames a
            // period, 2-byte samples and 10 frames read, channel 1 continues at byte (48 + 10) * 2
            // = 116.
            planes[ch] = period.data() + (ch * frames_ + have) * sampleSize_;
          }
          n = ops_->ReadNonInterleaved(pcm_, planes.data(), want);
        }
      }
      if (n == -EAGAIN) continue;
      if (n >= 0) {
        // The clamp keeps `have` from passing `frames_`, which the unsigned subtraction for `want`
        // relies on.
        have += std::min(static_cast<size_t>(n), frames_ - have);
        failures = 0;
        continue;
      }
      if (n == -ENODEV) return vanished(static_cast<int>(n));
      if (n == -EPIPE || n == -ESTRPIPE) overruns_->fetch_add(1, std::memory_order_relaxed);
      // `have` is kept across a recovery, so the frames read afterwards follow directly on those
      // from before the error.
      const int rc = ops_->Recover(pcm_, static_cast<int>(n));
      if (rc == -ENODEV) return vanished(rc);
      // Counted even when Recover succeeds, so a device that fails again after each recovery ends
      // the stream at the 17th error in a row; one successful read starts the count afresh.
      if (rc < 0 || ++failures > kMaxRecoveries) {
        return Errorf("microphone {}: read failed: {}", name_, snd_strerror(static_cast<int>(n)));
      }
    }
    return {};
  }

 private:
  Error vanished(int err) const {
    return Errorf("microphone {} vanished: {}", name_, snd_strerror(err));
  }

  AlsaOps* const ops_;
  AlsaPcm* const pcm_;
  const std::string name_;
  const bool interleaved_;
  const size_t channels_;
  const size_t sampleSize_;
  const size_t frames_;
  const std::shared_ptr<std::atomic<uint64_t>> overruns_;
};

}  // namespace

// Made on first use, which is also when the error handler is installed; the initialisation of a
// local static is thread-safe.
AlsaOps& SystemAlsaOps() {
  static systemAlsaOps system;
  return system;
}

AlsaOps* SetAlsaOpsForTesting(AlsaOps* o) { return testOps.exchange(o); }

std::vector<AlsaDevice> ListAlsaDevices() { return ops().CaptureDevices(); }

Expected<AlsaSetting> alsaSettingOf(const prop::Audio& a) {
  AlsaSetting s;
  s.access = a.IsInterleaved ? SND_PCM_ACCESS_RW_INTERLEAVED : SND_PCM_ACCESS_RW_NONINTERLEAVED;
  if (a.IsFloat) {
    s.format = a.IsBigEndian ? SND_PCM_FORMAT_FLOAT_BE : SND_PCM_FORMAT_FLOAT_LE;
  } else {
    s.format = a.IsBigEndian ? SND_PCM_FORMAT_S16_BE : SND_PCM_FORMAT_S16_LE;
  }
  // Checked before the casts below, which would turn a negative count or rate into a huge unsigned
  // one.
  if (a.ChannelCount <= 0 || a.ChannelCount > 1024 || a.SampleRate <= 0 ||
      a.SampleRate > 1'000'000) {
    return Unexpected(
        Errorf("no such setting: {} channels at {} Hz", a.ChannelCount, a.SampleRate));
  }
  s.channels = static_cast<unsigned>(a.ChannelCount);
  s.rate = static_cast<unsigned>(a.SampleRate);
  return s;
}

alsaMicrophone::alsaMicrophone(AlsaDevice device)
    : device_(std::move(device)), overruns_(std::make_shared<std::atomic<uint64_t>>(0)) {}

// Close has to run here: by the time the base destructor runs, the override of release in this
// class can no longer be reached.
alsaMicrophone::~alsaMicrophone() { (void)Close(); }

Error alsaMicrophone::Open() {
  if (pcm_ != nullptr) return {};
  AlsaOps* o = &ops();
  AlsaPcm* pcm = nullptr;
  if (const int rc = o->Open(device_.name, &pcm); rc < 0) {
    return Errorf("microphone {}: {}", device_.name, snd_strerror(rc));
  }
  // Kept with the PCM, so the handle is used and closed by the ops that opened it even if the
  // current ops are swapped meanwhile.
  ops_ = o;
  pcm_ = pcm;
  settings_.clear();
  unsigned min = 0;
  unsigned max = 0;
  if (ops_->ChannelsRange(pcm_, &min, &max) < 0) return {};  // no settings
  std::vector<unsigned> counts;
  // A device with 1 to 2 channels gives {2, 1}; one with 4 to 8 takes neither, so its minimum is
  // used and the list is {4}.
  for (unsigned c : {2u, 1u}) {
    if (c >= min && c <= max) counts.push_back(c);
  }
  if (counts.empty() && min > 0) counts.push_back(min);
  // The nesting fixes the order of the listing: access changes slowest, then format, then rate,
  // with the channel count fastest. At most 2 * 4 * 6 * 2 = 96 settings are tested.
  for (snd_pcm_access_t access : kAccesses) {
    for (snd_pcm_format_t format : kFormats) {
      for (unsigned rate : kRates) {
        for (unsigned channels : counts) {
          const AlsaSetting s{access, format, channels, rate};
          if (ops_->Test(pcm_, s) == 0) settings_.push_back(mediaOf(s));
        }
      }
    }
  }
  return {};
}

Expected<microphone::started> alsaMicrophone::start(const prop::Audio& p, size_t frames) {
  Expected<AlsaSetting> s = alsaSettingOf(p);
  if (!s) return Unexpected(Errorf("microphone {}: {}", device_.name, s.error()));
  if (const int rc = ops_->Configure(pcm_, *s, frames); rc < 0) {
    // Told apart from a refused setting, since a device that is gone would refuse every other
    // setting too.
    if (rc == -ENODEV)
      return Unexpected(Errorf("microphone {} vanished: {}", device_.name, snd_strerror(rc)));
    return Unexpected(Errorf("microphone {}: cannot record {} channels at {} Hz: {}", device_.name,
                             p.ChannelCount, p.SampleRate, snd_strerror(rc)));
  }
  return started{std::make_unique<alsaSource>(ops_, pcm_, device_.name, p, frames, overruns_),
                 true};
}

Error alsaMicrophone::release() {
  settings_.clear();
  if (pcm_ == nullptr) return {};
  // Cleared before the close, so the microphone counts as closed and the handle is not closed a
  // second time even when Close reports an error.
  AlsaPcm* pcm = std::exchange(pcm_, nullptr);
  if (const int rc = ops_->Close(pcm); rc < 0) {
    return Errorf("microphone {}: close: {}", device_.name, snd_strerror(rc));
  }
  return {};
}

}  // namespace lumora::microphone
