// The microphone driver: every capture device of the machine as an audio driver.
//
// When the process-wide driver registry is first queried (lumora/pkg/driver/devices), every ALSA
// capture PCM (alsa.h) and, when LUMORA_VIRTUAL_MICROPHONE names one, the virtual microphone are
// registered with it with device type "microphone" and priority 0, so a program sees them without
// naming this package.
//
// Each microphone reports its settings while open (channel count, sample rate, sample size and
// layout, latency) and records a setting by starting a capture thread (capture.h): the reader
// returned by `AudioRecord` hands out one chunk per latency, decoded by the raw decoder of the
// setting's layout, with the setting's rate. Closing the microphone stops the thread and ends the
// reader with end of stream; a microphone can be opened again.
//
// Virtual microphone values of LUMORA_VIRTUAL_MICROPHONE, read at every listing:
//   "1" or "sine"     "lumora-virtual-microphone": a 440 Hz sine at half of full scale, in the
//                     settings 48000 Hz stereo first, then mono, 44100, 16000 and 8000 Hz, each in
//                     16-bit and float samples, interleaved, little-endian, 20 ms latency;
//   "sine:HZ"         the same at HZ (above 0, up to 20000);
//   "file:FORMAT:RATE:CHANNELS:PATH"
//                     "lumora-virtual-file-microphone": interleaved raw samples read from PATH (a
//                     file or a FIFO, opened when recording starts) in the one setting FORMAT
//                     (S16LE, S16BE, F32LE or F32BE), RATE (1 to 384000 Hz) and CHANNELS (1 to
//                     32), paced in real time (one chunk per latency, the oldest dropped when the
//                     consumer falls behind); the end of the file ends the stream, a last partial
//                     chunk included;
//   "file-unpaced:FORMAT:RATE:CHANNELS:PATH"
//                     the same delivered as fast as it is read, never dropping a chunk.
// An empty value or "0" disables it; an invalid value is reported on standard error and gives no
// microphone.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/pkg/driver/driver.h"
#include "lumora/pkg/driver/manager.h"
#include "lumora/pkg/driver/microphone/capture.h"

namespace lumora::microphone {

inline constexpr const char* kVirtualMicrophoneVariable = "LUMORA_VIRTUAL_MICROPHONE";
inline constexpr const char* kVirtualSineLabel = "lumora-virtual-microphone";
inline constexpr const char* kVirtualFileLabel = "lumora-virtual-file-microphone";

// The latency every listed setting offers.
inline constexpr std::chrono::milliseconds kLatency{20};

struct VirtualMicrophoneConfig {
  bool file = false;  // false: the sine
  double hz = 440;
  bool paced = true;
  prop::Audio setting;  // of the file
  std::string path;
};

// Parses a value of the variable; null for a disabled microphone, an error naming the value and
// what is wrong with it otherwise.
[[nodiscard]] Expected<std::unique_ptr<VirtualMicrophoneConfig>> ParseVirtualMicrophone(
    std::string_view value);

// What every microphone does with its capture; the device-specific part is `open` (for the
// settings) and `start` (for a recording).
class microphone : public driver::Adapter, public driver::AudioRecorder {
 public:
  // Stops a recording that is running. No error when closed.
  Error Close() override;
  // Starts recording `p`, which must be one of the listed settings apart from its latency (any
  // latency of at least one frame is taken). Fails when not open, when a recording runs, and with
  // the device's error.
  [[nodiscard]] Expected<audio::ReaderPtr> AudioRecord(prop::Media p) override;

  // Periods that the consumer fell too far behind to take (paced microphones only).
  [[nodiscard]] uint64_t dropped() const { return capture_ ? capture_->dropped() : 0; }

 protected:
  // The device's source for setting `p` (with `frames` frames a period), and whether it is paced.
  struct started {
    std::unique_ptr<periodSource> source;
    bool paced = true;
  };
  [[nodiscard]] virtual Expected<started> start(const prop::Audio& p, size_t frames) = 0;
  // Releases what `Open` took; called by `Close` after the capture has stopped.
  virtual Error release() = 0;
  [[nodiscard]] virtual bool opened() const = 0;

 private:
  std::unique_ptr<capture> capture_;
};

// The virtual microphone of `config`.
[[nodiscard]] std::shared_ptr<microphone> newVirtualMicrophone(VirtualMicrophoneConfig config);

// Registers every ALSA capture device, then the virtual microphone that the environment names,
// with `m`, labelled with the device's name (ALSA) or the labels above.
void registerMicrophones(driver::Manager& m);

}  // namespace lumora::microphone
