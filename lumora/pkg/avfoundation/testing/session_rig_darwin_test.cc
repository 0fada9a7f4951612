// The session tests' camera for the macOS binding: the test double of the Apple frameworks.
#include "lumora/pkg/avfoundation/session_rig_test.h"
#include "lumora/pkg/avfoundation/testing/fake_apple.h"

namespace lumora::avfoundation::testing {
namespace {

constexpr const char* kUID = "0x14100000fa4e1234";

class AppleRig final : public CameraRig {
 public:
  AppleRig() { Configure(); }

  std::string CameraUID() override { return kUID; }
  void RemoveCameras() override {
    cameras_ = false;
    Configure();
  }
  void FailSetup() override {
    fail_ = true;
    Configure();
  }
  int SetupAttempts() override {
    return fake_.Count(std::string("AVCaptureDeviceInput initWithDevice:error: ") + kUID);
  }
  int NativeTouches() override { return static_cast<int>(fake_.Calls().size()); }

  bool WaitCapturing() override { return fake_.LiveObjects().runningSessions == 1; }
  // The session tests capture 8x4 YUY2: delivered as "yuvs" with padded rows.
  bool Deliver(const std::vector<uint8_t>& frame) override {
    AppleFrame f;
    f.fourcc = kFourCCyuvs;
    f.width = 8;
    f.height = 4;
    f.planes = {frame};
    f.rowPadding = 8;
    return fake_.Deliver(kUID, f) != FakeApple::Delivery::kNoCapture;
  }
  bool DeliverAndSettle(const std::vector<uint8_t>& frame) override {
    return Deliver(frame) && WaitIdle();
  }
  // A delivered frame is with the delegate from the moment it is queued: the double discards
  // later frames until the delegate returns.
  bool WaitHandOver() override { return true; }
  bool WaitIdle() override { return fake_.WaitIdle(kUID); }
  void FailCapture() override { (void)fake_.RuntimeError(kUID); }
  bool CaptureStopped() override {
    const FakeApple::Live live = fake_.LiveObjects();
    return live.runningSessions == 0 && live.sessions == 0 && live.inputs == 0 &&
           live.outputs == 0 && live.queues == 0 && live.pixelBuffers == 0;
  }

 private:
  void Configure() {
    AppleDevice d;
    d.uid = kUID;
    d.formats = {{kFourCC420f, 640, 480},
                 {kFourCCjpeg, 640, 480},
                 {kFourCC2vuy, 640, 480},
                 {kFourCCyuvs, 8, 4}};
    d.failInput = fail_;
    fake_.SetDevices(cameras_ ? std::vector<AppleDevice>{d} : std::vector<AppleDevice>{});
  }

  FakeApple fake_;
  bool cameras_ = true;
  bool fail_ = false;
};

}  // namespace

std::unique_ptr<CameraRig> NewCameraRig() { return std::make_unique<AppleRig>(); }

}  // namespace lumora::avfoundation::testing
