// Test double of the Apple capture frameworks: the scripted machine behind the declarations in
// testing/apple/, as seen from a test.
//
// A test makes one `FakeApple` (at most one at a time), gives it devices, and then drives the
// running captures: `Deliver` hands a sample buffer to a capture's delegate on the delegate's
// queue, as the platform would (a frame that arrives while the delegate is still busy with an
// earlier one is discarded when the output discards late frames); `RuntimeError` and `Disconnect`
// post the notifications of a failing device from another thread. Every call the binding makes is
// recorded by name ("AVCaptureSession startRunning"), and the double counts the framework objects
// that are alive, so a test can check that nothing was leaked or left running.
//
// Plain C++ on purpose: tests compiled as C++ use it without seeing any Objective-C.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lumora::avfoundation::testing {

// Pixel formats as the platform names them.
inline constexpr uint32_t kFourCC420f = 0x34323066;  // bi-planar 4:2:0, full range
inline constexpr uint32_t kFourCC420v = 0x34323076;  // bi-planar 4:2:0, video range
inline constexpr uint32_t kFourCC2vuy = 0x32767579;  // packed 4:2:2, Cb Y0 Cr Y1
inline constexpr uint32_t kFourCCyuvs = 0x79757673;  // packed 4:2:2, Y0 Cb Y1 Cr
inline constexpr uint32_t kFourCCy420 = 0x79343230;  // planar 4:2:0
inline constexpr uint32_t kFourCCjpeg = 0x6a706567;  // motion JPEG

struct AppleFormat {
  uint32_t subtype = kFourCC420f;
  int32_t width = 640;
  int32_t height = 480;
  bool video = true;  // the format's media type; false makes it an audio format
};

struct AppleDevice {
  std::string uid = "fake-camera";
  bool video = true;  // listed for AVMediaTypeVideo, otherwise for AVMediaTypeAudio
  std::vector<AppleFormat> formats;
  bool failInput = false;     // initWithDevice:error: reports an error
  bool refuseInput = false;   // canAddInput: says NO
  bool refuseOutput = false;  // canAddOutput: says NO
  // When set, a running capture of the device streams frames of its requested size and pixel
  // format by itself at this interval (rows padded by 16 bytes), as a real camera would.
  std::chrono::milliseconds streamEvery{0};
};

// One sample buffer: the planes with tight rows, and how the pixel buffer lays them out.
struct AppleFrame {
  uint32_t fourcc = kFourCC420f;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<std::vector<uint8_t>> planes;  // one plane for the packed formats
  size_t rowPadding = 0;                     // bytes after each row, filled with 0xEE
  size_t planeGap = 0;                       // bytes between planes, filled with 0xDD
  long numSamples = 1;
  bool valid = true;
  bool dataReady = true;
  bool hasImage = true;
  bool lockFails = false;
};

// A frame whose planes hold `fill` plus the plane index and row (so rows tell apart), in the
// layout of the pixel format.
AppleFrame MakeFrame(uint32_t fourcc, int32_t width, int32_t height, uint8_t fill,
                     size_t rowPadding = 0);
// The planes of a frame back to back: what the binding must hand over.
std::vector<uint8_t> Tight(const AppleFrame& frame);

class FakeApple {
 public:
  enum class Delivery { kNoCapture, kQueued, kDiscarded };

  FakeApple();
  ~FakeApple();
  FakeApple(const FakeApple&) = delete;
  FakeApple& operator=(const FakeApple&) = delete;

  // Replaces the machine's devices (before any capture runs).
  void SetDevices(const std::vector<AppleDevice>& devices);

  // Hands a sample buffer to the running capture of the device.
  Delivery Deliver(const std::string& uid, const AppleFrame& frame);
  // Waits until the capture queue of the device's running capture has nothing left to do.
  bool WaitIdle(const std::string& uid,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Posts AVCaptureSessionRuntimeErrorNotification for the device's running session, or
  // AVCaptureDeviceWasDisconnectedNotification for the device, from another thread.
  bool RuntimeError(const std::string& uid);
  void Disconnect(const std::string& uid);

  // The calls made so far, in order; `Count` of one name.
  std::vector<std::string> Calls();
  int Count(const std::string& call);
  void ClearCalls();

  // The settings of the latest video data output: "Width", "Height", "PixelFormatType" and
  // "alwaysDiscardsLateVideoFrames" (0 or 1).
  std::map<std::string, int64_t> LastOutputSettings();
  // The preset of the latest session.
  std::string LastPreset();
  // The labels of the dispatch queues made so far.
  std::vector<std::string> QueueLabels();

  // Framework objects alive: capture sessions, inputs, outputs, dispatch queues, pixel buffers.
  struct Live {
    int sessions, inputs, outputs, queues, pixelBuffers, runningSessions;
  };
  Live LiveObjects();
  // Faults the double saw: pixel data read while unlocked, unlocks that do not match a lock,
  // sessions released while running, dispatch_sync_f on the current queue.
  struct Faults {
    int unlockedReads, lockMismatches, releasedRunning;
  };
  Faults SeenFaults();
};

}  // namespace lumora::avfoundation::testing
