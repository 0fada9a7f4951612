// The camera driver: every camera of the machine as a video driver.
//
// The camera discovery (`Discover`) keeps the driver registry up to date with the cameras that the
// capture session binding lists: each camera is registered when a query first finds it, labelled
// with its unique identifier, device type "camera" and priority 0, and unregistered once it is no
// longer listed and its driver is closed. The process-wide registry runs it at every query (see
// lumora/pkg/driver/devices), so a program sees the cameras without naming this package. A
// `camera` opens a capture session for its device, reports the session's settings and
// records by decoding the session's raw frames with the decoder of the chosen frame format. The
// reader ends with "camera <label> was disconnected" when the camera goes away; MJPEG pictures that
// the decoder refuses (damaged in transfer) are skipped, up to 30 in a row, after which the
// decoder's error is returned. The reader is a `driver::FrameRateReporter` of the granted rate.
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

// The camera discovery: at each run, registers a driver for every listed camera that it has not
// registered yet, in the listed order, and unregisters the drivers of the cameras no longer listed
// once they are closed (a driver in use stays until a later run finds it closed). A failed listing
// changes nothing and is returned.
[[nodiscard]] driver::Discovery Discover();

// Adds the camera discovery to `m` and runs it once: the error of that listing.
[[nodiscard]] Error registerCameras(driver::Manager& m);

}  // namespace lumora::camera
