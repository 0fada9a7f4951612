// The session tests' camera on Linux: the V4L2 backend over its scripted device.
#include <linux/videodev2.h>

#include <cerrno>
#include <span>

#include "lumora/pkg/avfoundation/fake_v4l2_test.h"
#include "lumora/pkg/avfoundation/session_rig_test.h"

namespace lumora::avfoundation::testing {
namespace {

class V4L2Rig final : public CameraRig {
 public:
  V4L2Rig() {
    FakeNode n;
    n.formats = {{V4L2_PIX_FMT_NV12, {{640, 480}}, std::nullopt},
                 {V4L2_PIX_FMT_RGB24, {{640, 480}}, std::nullopt},
                 {V4L2_PIX_FMT_UYVY, {{640, 480}}, std::nullopt},
                 {V4L2_PIX_FMT_YUYV, {{8, 4}}, std::nullopt}};
    fake_.nodes = {n};
  }

  std::string CameraUID() override { return "usb-fake-1 Fake Camera"; }
  void RemoveCameras() override { fake_.nodes.clear(); }
  void FailSetup() override { fake_.nodes[0].adjust_size = true; }
  int SetupAttempts() override { return fake_.set_formats(); }
  int NativeTouches() override { return fake_.opens(); }

  // Every device buffer is queued once the capture thread runs.
  bool WaitCapturing() override { return fake_.WaitQueued(kBuffers); }
  bool Deliver(const std::vector<uint8_t>& frame) override {
    const bool ok = fake_.Deliver(std::span<const uint8_t>(frame));
    polls_ = fake_.polls();
    return ok;
  }
  bool DeliverAndSettle(const std::vector<uint8_t>& frame) override {
    return fake_.DeliverAndSettle(std::span<const uint8_t>(frame));
  }
  // The capture thread has dequeued the frame; it hands the frame over in the device buffer, which
  // it keeps until the callback returns, while the device keeps the others.
  bool WaitHandOver() override { return fake_.WaitTaken(kBuffers - 1); }
  bool WaitIdle() override { return fake_.WaitPolls(polls_ + 1); }
  void FailCapture() override { fake_.FailDequeue(EIO); }
  bool CaptureStopped() override { return fake_.open_fds() == 0; }

 private:
  static constexpr size_t kBuffers = 4;
  FakeV4L2 fake_;
  ScopedFakeV4L2 scope_{fake_};
  int polls_ = 0;
};

}  // namespace

std::unique_ptr<CameraRig> NewCameraRig() { return std::make_unique<V4L2Rig>(); }

}  // namespace lumora::avfoundation::testing
