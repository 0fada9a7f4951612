// The camera driver: every camera of the machine as a video driver.
//
// At start-up (register.cc) every camera that the capture session binding lists is registered
// with the process-wide driver registry, labelled with the camera's unique identifier, device type
// "camera" and priority 0, so a program sees them without naming this package (it only has to
// link it). A `camera` opens a capture session for its device, reports the session's settings and
// records by decoding the session's raw frames with the decoder of the chosen frame format.
//
// Ownership and threads: the registry owns each camera through its driver; the driver state
// machine calls one operation at a time. The reader of a recording runs on the consumer's thread
// and waits for the capture thread's frames; closing the camera ends that reader with end of
// stream.
#pragma once

#include <memory>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/pkg/avfoundation/session.h"
#include "lumora/pkg/driver/driver.h"
#include "lumora/pkg/driver/manager.h"

namespace lumora::camera {

class camera final : public driver::Adapter, public driver::VideoRecorder {
 public:
  explicit camera(avfoundation::Device device);

  // Makes a new session for the device; a closed camera can be opened again.
  [[nodiscard]] Error Open() override;
  // Closes the session, ending its capture and reader. No error without a session.
  Error Close() override;
  // The session's settings (width, height, frame format); empty without a session.
  std::vector<prop::Media> Properties() override;
  // Fails with the decoder's error, before touching the session, for a format without a decoder;
  // otherwise with the session's error ("Unsupported frame format", a native status).
  [[nodiscard]] Expected<video::ReaderPtr> VideoRecord(prop::Media p) override;

 private:
  avfoundation::Device device;
  std::unique_ptr<avfoundation::Session> session;
};

// Registers one camera driver per listed device with `m`, in the listed order. Returns the error
// of the listing (the start-up registration stops the process with it).
[[nodiscard]] Error registerCameras(driver::Manager& m);

}  // namespace lumora::camera
