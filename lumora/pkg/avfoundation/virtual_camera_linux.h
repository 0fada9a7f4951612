// The virtual camera of the Linux AVBind implementation, for machines without a camera and CI.
//
// Enabled by the environment variable LUMORA_VIRTUAL_CAMERA, read once by each listing of the
// devices (a device once listed keeps its camera and settings when the variable changes later):
//   "1" or "pattern"   the camera "lumora-virtual-camera", with the settings 320x240, 640x480 and
//                      1280x720, each in NV21, UYVY, YUY2 and I420, delivering the moving test
//                      picture of pattern.h at 30 frames per second (any even size of at least
//                      64x4 can be opened);
//   "pattern:FPS"      the same at FPS frames per second;
//   "file:FORMAT:WIDTHxHEIGHT:FPS:PATH"
//                      the camera "lumora-virtual-file-camera", with the one setting FORMAT at that
//                      size, playing the raw frames stored back to back in PATH (a file or a FIFO,
//                      opened when the capture starts); the end of the file ends the capture.
//                      FORMAT MJPEG plays a file of concatenated JPEGs, one picture each.
// Frames are due every 1/FPS seconds from the start; a frame that falls due while the callback is
// busy is discarded (and, for a file, read past), so frame numbers show the drops. FPS 0 delivers
// the next frame as soon as the callback returns and never discards one. Every setting states its
// rate: FPS, or for FPS 0 the rate after "@" ("0@25" is unpaced and states 25), 30 when none is
// named. An empty value or "0" disables the camera.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lumora/base/expected.h"
#include "lumora/pkg/avfoundation/backend_linux.h"

namespace lumora::avfoundation::internal {

inline constexpr const char* kVirtualCameraVariable = "LUMORA_VIRTUAL_CAMERA";
inline constexpr const char* kVirtualPatternUID = "lumora-virtual-camera";
inline constexpr const char* kVirtualFileUID = "lumora-virtual-file-camera";
// The rate that an unpaced camera states when its value names none.
inline constexpr double kUnpacedRate = 30;

struct VirtualCameraConfig {
  bool file = false;         // false: the test pattern
  double fps = 30;           // the pace; 0 for as fast as frames are taken
  double declared_fps = 30;  // the rate the settings state
  AVBindFrameFormat format = AVBindFrameFormatI420;
  int width = 0;
  int height = 0;
  std::string path;
};

// Parses a value of the variable; null for a disabled camera, an error naming the value otherwise.
[[nodiscard]] Expected<std::unique_ptr<VirtualCameraConfig>> ParseVirtualCamera(
    std::string_view value);

// The camera that the variable names, or null. A listing (`report` set) reads the variable and
// reports an invalid value on standard error (once for each value in a row); other calls see the
// value the latest listing read (the variable is read by the first call when nothing was listed
// yet). An invalid value gives no camera.
std::unique_ptr<Source> VirtualCameraFromEnvironment(bool report);

// The error of the value that the latest listing read (see above), or none when it is valid,
// empty or unset.
[[nodiscard]] Error VirtualCameraConfigError();

}  // namespace lumora::avfoundation::internal
