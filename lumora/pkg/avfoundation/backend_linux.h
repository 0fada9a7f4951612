// The pieces behind the Linux implementation of the AVBind API (avbind_linux.cc).
//
// A `Source` is one capture device as listed (a V4L2 node or the virtual camera); it reports its
// settings and starts a `Capture`, which owns the capture thread and stops it when destroyed.
// Sources are looked up again by identifier for every session call, as a platform would look a
// device up by its unique identifier.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/pkg/avfoundation/avfoundation.h"

namespace lumora::avfoundation::internal {

inline constexpr const char* kStatusNullArgument = "One of the arguments was null";
inline constexpr const char* kStatusUnsupportedMediaType = "Unsupported media type";
inline constexpr const char* kStatusInitDevice = "Failed to init device";
inline constexpr const char* kStatusUnsupportedFormat = "Unsupported frame format";
inline constexpr const char* kStatusAlreadyCapturing = "Session is already capturing";
inline constexpr const char* kStatusDeviceError = "Failed to read a frame from the device";
inline constexpr const char* kStatusDisconnected = AVBindStatusDisconnected;

// The calling thread's failure cause that AVBindLastError returns. `SetLastError` stores one;
// every entry of the binding clears it first.
void SetLastError(std::string cause);
void ClearLastError();
const char* LastError();

// "<what>: <the system's text for err, in lower case>", as in "open /dev/video3: permission
// denied".
std::string SystemCause(std::string_view what, int err);
// A running capture. Destroying it stops the capture thread and waits for it, including for a
// callback that is running; it must not be destroyed from inside its own callback.
class Capture {
 public:
  virtual ~Capture() = default;
  // The rate the device granted, 0 when it does not say.
  virtual float frameRate() const { return 0; }
};

class Source {
 public:
  virtual ~Source() = default;
  // The identifier, at most AVBindMaxUIDLength bytes.
  virtual const std::string& uid() const = 0;
  // Where the device sits (its device node, its bus), empty when that means nothing for it.
  virtual std::string node() const { return {}; }
  virtual std::string bus() const { return {}; }
  // The settings in the device's order, at most AVBindMaxProperties of them.
  virtual std::vector<AVBindMediaProperty> Properties() = 0;
  // Starts capturing; on success `*out` holds the running capture, otherwise it is untouched.
  virtual STATUS Open(AVBindMediaProperty property, AVBindDataCallback callback, void* user_data,
                      std::unique_ptr<Capture>* out) = 0;
};

// Cuts an identifier to its first AVBindMaxUIDLength bytes.
std::string CutUID(std::string uid);

// Tightly packed frame size of a format, 0 for MJPEG (whose frames vary), a format outside the
// enumeration or odd sizes.
size_t FrameSize(AVBindFrameFormat format, int width, int height);

}  // namespace lumora::avfoundation::internal
