// On macOS the camera tests run on the cameras attached: nothing to prepare.
#include "lumora/pkg/avfoundation/testing/cameras_test.h"

namespace lumora::avfoundation::testing {

std::shared_ptr<void> PrepareCameras() { return nullptr; }

}  // namespace lumora::avfoundation::testing
