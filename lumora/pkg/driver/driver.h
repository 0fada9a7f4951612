// Devices as drivers.
//
// A device implementation is an `Adapter` that is also exactly one of `VideoRecorder` and
// `AudioRecorder`. The registry (manager.h) wraps each adapter into a `Driver`, which adds an
// identifier, its `Info` and a lifecycle `State` that guards the order of operations:
//
//   closed --Open--> opened --VideoRecord/AudioRecord--> running;  Close from any state -> closed
//
// A refused step returns an error ("invalid state: ...") without calling the adapter. A failed
// record request, refused or not, closes the driver. Drivers are not synchronised: one thread at
// a time may operate a driver. Ask a driver for its recorder facet with `AsVideoRecorder` /
// `AsAudioRecorder` (or `std::dynamic_pointer_cast`); a driver has exactly one of them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/pkg/io/audio/audio.h"
#include "lumora/pkg/io/video/video.h"
#include "lumora/pkg/prop/media.h"

namespace lumora::driver {

// The kind of a device, compared as text.
using DeviceType = std::string;
inline constexpr std::string_view Camera = "camera";
inline constexpr std::string_view Screen = "screen";
inline constexpr std::string_view Microphone = "microphone";

// Subtracted from a candidate's fitness distance in device selection: higher wins more often.
using Priority = float;

struct Info {
  std::string Label;
  driver::DeviceType DeviceType;
  driver::Priority Priority = 0;
};

// A driver's lifecycle state; compare with the three constants.
using State = std::string_view;
inline constexpr State StateClosed = "closed";
inline constexpr State StateOpened = "opened";
inline constexpr State StateRunning = "running";

// Moves `state` to `target` by running `action`: first the check for the target (errors
// "invalid state: driver is already opened", "invalid state: driver is closed", "invalid state:
// driver is already running"), then the action. On any error the state stays and the action's
// error is returned unchanged. Closing is always allowed. A target other than the three states
// is a programming error and stops the process.
[[nodiscard]] Error Update(State& state, State target, const std::function<Error()>& action);

// What a device implementation provides. `Properties` lists the settings it can record with.
class Adapter {
 public:
  virtual ~Adapter() = default;
  [[nodiscard]] virtual Error Open() = 0;
  virtual Error Close() = 0;
  virtual std::vector<prop::Media> Properties() = 0;
};

class VideoRecorder {
 public:
  virtual ~VideoRecorder() = default;
  // Starts recording with setting `p` and returns the reader of its frames.
  [[nodiscard]] virtual Expected<video::ReaderPtr> VideoRecord(prop::Media p) = 0;
};

class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;
  // Starts recording with setting `p` and returns the reader of its chunks.
  [[nodiscard]] virtual Expected<audio::ReaderPtr> AudioRecord(prop::Media p) = 0;
};

// A video reader that a recorder returns may also say the frame rate that the device granted when
// recording started, which can differ from the chosen setting's; the track then declares that one.
class FrameRateReporter {
 public:
  virtual ~FrameRateReporter() = default;
  // Frames per second, 0 when the device did not say.
  [[nodiscard]] virtual float GrantedFrameRate() const = 0;
};

// A registered device. `Properties` is empty while the driver is closed; otherwise it is the
// adapter's list with every `DeviceID` set to `ID()`. `Open` and `Close` run the adapter's and
// pass its errors through unchanged; a second `Close` runs the adapter's `Close` again.
class Driver {
 public:
  virtual ~Driver() = default;
  // A random version 4 UUID in canonical lower-case text, fixed at registration.
  virtual std::string ID() const = 0;
  virtual driver::Info Info() const = 0;
  virtual State Status() const = 0;
  [[nodiscard]] virtual Error Open() = 0;
  virtual Error Close() = 0;
  virtual std::vector<prop::Media> Properties() = 0;
};
using DriverPtr = std::shared_ptr<Driver>;

// The driver's recorder facet, or null when it has none. Recording through the facet changes
// the driver's state as described above.
inline std::shared_ptr<VideoRecorder> AsVideoRecorder(const DriverPtr& d) {
  return std::dynamic_pointer_cast<VideoRecorder>(d);
}
inline std::shared_ptr<AudioRecorder> AsAudioRecorder(const DriverPtr& d) {
  return std::dynamic_pointer_cast<AudioRecorder>(d);
}

}  // namespace lumora::driver
