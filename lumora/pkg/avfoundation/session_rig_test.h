// The scripted machine under the session binding's tests: one camera, driven through whichever
// native implementation the test program is built with (the V4L2 backend over its scripted
// device on Linux, the macOS binding over the test double of the Apple frameworks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumora::avfoundation::testing {

class CameraRig {
 public:
  virtual ~CameraRig() = default;

  // The camera's identifier. It offers, in this order: 640x480 NV21, 640x480 in a pixel format
  // that has no translation (RGB24 on Linux, where MJPEG has one), 640x480 UYVY and 8x4 YUY2.
  virtual std::string CameraUID() = 0;
  // The machine has no camera from now on.
  virtual void RemoveCameras() = 0;
  // From now on the camera cannot be set up for a capture ("Failed to init device").
  virtual void FailSetup() = 0;
  // How often the native side tried to set the camera up for a capture.
  virtual int SetupAttempts() = 0;
  // Work the native side has done on the device so far, of any kind; unchanged means untouched.
  virtual int NativeTouches() = 0;

  // After an open: the capture is ready to take frames.
  virtual bool WaitCapturing() = 0;
  // Hands a frame to the capture; false when no capture takes it.
  virtual bool Deliver(const std::vector<uint8_t>& frame) = 0;
  // Delivers a frame and waits until the capture thread has handled it and waits again.
  virtual bool DeliverAndSettle(const std::vector<uint8_t>& frame) = 0;
  // After a delivery: the capture thread has taken the frame and is handing it over.
  virtual bool WaitHandOver() = 0;
  // Waits until the capture thread has handled every frame delivered so far (frames that came
  // while it was busy are discarded) and waits again.
  virtual bool WaitIdle() = 0;
  // The device fails while capturing.
  virtual void FailCapture() = 0;
  // No capture holds the device any more.
  virtual bool CaptureStopped() = 0;
};

std::unique_ptr<CameraRig> NewCameraRig();

}  // namespace lumora::avfoundation::testing
