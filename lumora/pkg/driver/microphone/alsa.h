// ALSA capture devices as microphones.
//
// Every capture PCM of every sound card ("hw:CARD,DEVICE", labelled with the card's and the
// device's names) and the "default" PCM, when it opens for capture, is one microphone. Its
// settings are what its hardware parameters allow of: interleaved and non-interleaved access
// (interleaved listed first); S16 and FLOAT samples, little- and big-endian; 1 and 2 channels (or
// the device's smallest count when it takes neither); 8000, 16000, 32000, 44100, 48000 and 96000
// Hz; each with the latency `kLatency`. Recording configures the PCM to the setting with a period
// of the latency (four periods of buffer), starts it, and reads one period per chunk on the capture
// thread. An overrun (-EPIPE) or a suspend (-ESTRPIPE) is recovered and counted; a device that
// vanishes (-ENODEV) ends the stream with an error that names it; any other read error that
// recovering does not mend ends it too.
//
// The device calls go through `AlsaOps`, so tests can drive the driver with a scripted device.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumora/pkg/driver/microphone/microphone.h"

namespace lumora::microphone {

struct AlsaDevice {
  std::string name;   // the PCM name to open: "hw:0,0", "default"
  std::string label;  // what the driver registry shows
};

// One configuration: what a setting asks of the PCM.
struct AlsaSetting {
  snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED;
  snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
  unsigned channels = 0;
  unsigned rate = 0;

  friend bool operator==(const AlsaSetting&, const AlsaSetting&) = default;
};

// An open PCM, opaque to the driver.
struct AlsaPcm;

// The device calls, each with the contract of the libasound call it stands for (0 or a count on
// success, a negative errno on failure). Called from the registering thread and capture threads
// at once.
class AlsaOps {
 public:
  virtual ~AlsaOps() = default;
  // The capture PCMs of the machine, in card and device order, then "default".
  virtual std::vector<AlsaDevice> CaptureDevices() = 0;
  // snd_pcm_open for capture, non-blocking.
  virtual int Open(const std::string& name, AlsaPcm** out) = 0;
  virtual int Close(AlsaPcm* pcm) = 0;
  // The smallest and largest channel counts of the device's full configuration space.
  virtual int ChannelsRange(AlsaPcm* pcm, unsigned* min, unsigned* max) = 0;
  // 0 when the device's configuration space holds `s` (nothing is configured).
  virtual int Test(AlsaPcm* pcm, const AlsaSetting& s) = 0;
  // Configures the device to `s` with periods of `periodFrames` frames, exactly, and four of them
  // as buffer; prepares and starts it.
  virtual int Configure(AlsaPcm* pcm, const AlsaSetting& s, unsigned long periodFrames) = 0;
  // snd_pcm_wait: 1 when frames can be read, 0 after `timeoutMs`, or an error.
  virtual int Wait(AlsaPcm* pcm, int timeoutMs) = 0;
  // snd_pcm_readi into `buf`, snd_pcm_readn into one buffer per channel: frames read or an error.
  virtual long ReadInterleaved(AlsaPcm* pcm, void* buf, unsigned long frames) = 0;
  virtual long ReadNonInterleaved(AlsaPcm* pcm, void** bufs, unsigned long frames) = 0;
  // snd_pcm_recover for `err`, then starts the device again.
  virtual int Recover(AlsaPcm* pcm, int err) = 0;
};

// The real libasound calls.
AlsaOps& SystemAlsaOps();

// Makes every later listing and microphone use `ops` (null restores the system calls); returns
// the previous ops. For tests; the ops must outlive every microphone made with them.
AlsaOps* SetAlsaOpsForTesting(AlsaOps* ops);

// The capture devices of the current ops.
[[nodiscard]] std::vector<AlsaDevice> ListAlsaDevices();

// A microphone over the PCM `device` of the current ops.
class alsaMicrophone final : public microphone {
 public:
  explicit alsaMicrophone(AlsaDevice device);
  ~alsaMicrophone() override;

  // Opens the PCM; its settings are listed here, once.
  [[nodiscard]] Error Open() override;
  std::vector<prop::Media> Properties() override { return settings_; }

  // Overruns and suspends recovered since the microphone was made.
  [[nodiscard]] uint64_t overruns() const { return overruns_->load(std::memory_order_relaxed); }

 protected:
  [[nodiscard]] Expected<started> start(const prop::Audio& p, size_t frames) override;
  Error release() override;
  [[nodiscard]] bool opened() const override { return pcm_ != nullptr; }

 private:
  const AlsaDevice device_;
  AlsaOps* ops_ = nullptr;
  AlsaPcm* pcm_ = nullptr;
  std::vector<prop::Media> settings_;
  std::shared_ptr<std::atomic<uint64_t>> overruns_;
};

// The ALSA setting of a listed setting, or an error for one this driver cannot ask for.
[[nodiscard]] Expected<AlsaSetting> alsaSettingOf(const prop::Audio& a);

}  // namespace lumora::microphone
