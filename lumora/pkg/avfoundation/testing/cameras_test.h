// The machine's cameras for avbind_camera_test.cc: on macOS the ones attached; over the test
// double of the Apple frameworks, one scripted camera that streams by itself.
#pragma once

#include <memory>

namespace lumora::avfoundation::testing {

// Sets the cameras up for one test; they stay so while the result is held.
std::shared_ptr<void> PrepareCameras();

}  // namespace lumora::avfoundation::testing
