/*
 * Carries the recording steps that all microphones share and registers the devices with a driver
 * manager. AudioRecord turns a setting into a layout and a period size, has the device-specific
 * start supply a source, and hands them to a capture whose reader goes to the caller. One capture
 * can exist at a time, and it stays until Close, even after its stream has ended.
 */
#include "lumora/pkg/driver/microphone/microphone.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lumora/pkg/driver/microphone/alsa.h"

namespace lumora::microphone {

LUMORA_SENTINEL(errNotOpened, "microphone is not opened");
LUMORA_SENTINEL(errRecording, "microphone is already recording");

Error microphone::Close() {
  // Joins the capture thread first, so that release does not take the device away from a running
  // Next.
  capture_.reset();
  return release();
}

Expected<audio::ReaderPtr> microphone::AudioRecord(prop::Media p) {
  if (!opened()) return Unexpected(errNotOpened);
  if (capture_) return Unexpected(errRecording);
  Expected<rawLayout> layout = layoutOf(p.Audio);
  if (!layout) return Unexpected(layout.error());
  Expected<size_t> frames = periodFrames(p.Audio);
  if (!frames) return Unexpected(frames.error());
  Expected<started> s = start(p.Audio, *frames);
  if (!s) return Unexpected(s.error());
  capture_ = std::make_unique<capture>(std::move(s->source), p.Audio, std::move(*layout), *frames,
                                       s->paced);
  return capture_->Reader();
}

void registerMicrophones(driver::Manager& m) {
  auto info = [](std::string label) {
    driver::Info i;
    i.Label = std::move(label);
    i.DeviceType = driver::DeviceType(driver::Microphone);
    i.Priority = 0;
    return i;
  };
  for (AlsaDevice& d : ListAlsaDevices()) {
    // Copied before d is moved from, since the order in which the arguments of Register are
    // evaluated is unspecified.
    std::string label = d.label;
    (void)m.Register(std::make_shared<alsaMicrophone>(std::move(d)), info(std::move(label)));
  }
  const char* value = std::getenv(kVirtualMicrophoneVariable);
  if (value == nullptr) return;
  auto config = ParseVirtualMicrophone(value);
  // A bad value costs only the virtual microphone; the ALSA devices are already registered.
  if (!config) {
    std::fprintf(stderr, "lumora: %s\n", config.error().str().c_str());
    return;
  }
  if (*config == nullptr) return;
  const char* label = (*config)->file ? kVirtualFileLabel : kVirtualSineLabel;
  (void)m.Register(newVirtualMicrophone(std::move(**config)), info(label));
}

}  // namespace lumora::microphone
