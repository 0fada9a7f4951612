// Over the test double, the camera tests get one camera that streams as an attached one would.
#include "lumora/pkg/avfoundation/testing/cameras_test.h"
#include "lumora/pkg/avfoundation/testing/fake_apple.h"

namespace lumora::avfoundation::testing {

std::shared_ptr<void> PrepareCameras() {
  auto fake = std::make_shared<FakeApple>();
  AppleDevice camera;
  camera.uid = "0x8020000005ac8514";
  camera.formats = {{kFourCCjpeg, 1280, 720},
                    {kFourCC420v, 1280, 720},
                    {kFourCC420f, 640, 480},
                    {kFourCC2vuy, 320, 240}};
  camera.streamEvery = std::chrono::milliseconds(5);
  fake->SetDevices({camera});
  return fake;
}

}  // namespace lumora::avfoundation::testing
