// The capture session binding: cameras as library types over the native AVBind API.
//
// `Devices` lists the cameras; `NewSession` makes a `Session` for one of them, which reports its
// settings as `Media` records and opens a capture; the capture's raw frames are read one at a time
// from a `ReadCloser`. Frames are owned by the caller; a caller done with a frame may give
// its storage back (`Recycle`), so that a later frame lands in memory that is already
// there instead of fresh pages.
//
// Hand-over: the native capture thread puts each frame into the reader's queue of one (a copy of
// the native buffer, or, from a capture that fills storage of its own, that storage); while a
// frame waits unread, the next one blocks the capture thread and the frames that arrive meanwhile
// are discarded by the native side. So a reader sees frames in capture order, not always the
// newest.
//
// Errors: native statuses become errors with their text, followed by the cause when the native
// side names one ("Failed to init device: open /dev/video3: permission denied"). A capture whose
// device went away ends with `errDisconnected`.
//
// Ending: a reader ends when it is closed, when its session is closed, or when its capture ends by
// itself (a device error, the end of a file). A consumer blocked in `Read` then gets end of stream
// (or the capture's error), the reader's callback handle is unregistered, and a capture thread
// blocked handing it a frame is released. A frame still waiting is read first when the capture
// ended by itself, and dropped when the reader or its session was closed.
//
// Threads: a Session is used from one thread at a time. A ReadCloser's `Read` and `Close`, and the
// Session's `Close`, may run on different threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/base/read.h"
#include "lumora/pkg/avfoundation/avfoundation.h"
#include "lumora/pkg/avfoundation/handles.h"
#include "lumora/pkg/frame/format.h"
#include "lumora/pkg/prop/media.h"

namespace lumora::avfoundation {

using MediaType = uint32_t;
inline constexpr MediaType Video = AVBindMediaTypeVideo;
inline constexpr MediaType Audio = AVBindMediaTypeAudio;

// A format that the binding cannot translate, or that the native side refuses.
LUMORA_SENTINEL(errUnsupportedFrameFormat, "Unsupported frame format");
// The end of a capture whose device went away (unplugged).
LUMORA_SENTINEL(errDisconnected, "Device was disconnected");

struct Device {
  // The native identifier up to its first zero byte.
  std::string UID;
  // The native record, handed back to the native side when a session is made.
  AVBindDevice cDevice{};
  // Where it sits: its device node and bus, empty when the platform has none.
  std::string Node;
  std::string Bus;
};

// The devices of a media type, in the native order. Native statuses become errors with their text.
[[nodiscard]] Expected<std::vector<Device>> Devices(MediaType mediaType);

[[nodiscard]] std::optional<AVBindFrameFormat> frameFormatToAVBind(const frame::Format& format);
[[nodiscard]] std::optional<frame::Format> frameFormatFromAVBind(AVBindFrameFormat format);

// The raw frames of one capture. Not copyable: the native side refers to its handle by address.
// Destroying it closes it.
class ReadCloser {
 public:
  ReadCloser(const ReadCloser&) = delete;
  ReadCloser& operator=(const ReadCloser&) = delete;
  ~ReadCloser();

  // Waits for the next frame. Once the reader has ended and no frame is left: no frame, and end of
  // stream (io::ErrEOF) or the error that ended the capture.
  [[nodiscard]] ReadResult<std::vector<uint8_t>> Read();

  // Ends the reader and stops its capture. A second Close does nothing. Always succeeds.
  Error Close();

  // Takes back the storage of a frame this reader returned, whose bytes nobody needs any more; a
  // later frame may be delivered in it. Keeps at most kSpareFrames; the rest is freed. Safe from
  // any thread, also after Close.
  void Recycle(std::vector<uint8_t> frame);
  static constexpr size_t kSpareFrames = 2;

  // The handle under which the reader's callback is registered.
  handleID ID() const { return id; }

  // The frame rate the device granted when the capture started, 0 when it did not say.
  float FrameRate() const { return frameRate; }

 private:
  struct Chan;
  friend class Session;
  friend std::shared_ptr<ReadCloser> newReadCloser(std::function<void()> onClose);

  explicit ReadCloser(std::function<void()> on_close);
  // Ends the reader with `err`, dropping a waiting frame, without running onClose.
  void End(Error err);

  std::shared_ptr<Chan> dataChan;
  handleID id = 0;
  float frameRate = 0;
  std::function<void()> onClose;
  std::once_flag closeOnce;
};

// A reader whose callback is registered; `onClose` runs once, on the first Close.
[[nodiscard]] std::shared_ptr<ReadCloser> newReadCloser(std::function<void()> onClose);

// One native session record for a device. Destroying it closes it.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // The device's settings with width, height and frame format; settings in formats that have no
  // translation are skipped. Empty when the native listing fails or the session is closed.
  [[nodiscard]] std::vector<prop::Media> Properties();

  // Starts a capture with the setting. errUnsupportedFrameFormat, without any native call, for a
  // format that has no translation; the native status text when the native side refuses.
  [[nodiscard]] Expected<std::shared_ptr<ReadCloser>> Open(const prop::Media& p);

  // Ends every reader of the session with end of stream and frees the native record, stopping its
  // capture. A second Close does nothing.
  Error Close();

  const Device& device() const { return device_; }

 private:
  friend Expected<std::unique_ptr<Session>> NewSession(const Device& device);
  struct Native;
  Session();

  Device device_;
  std::shared_ptr<Native> native_;
  std::vector<std::weak_ptr<ReadCloser>> readers_;
};

[[nodiscard]] Expected<std::unique_ptr<Session>> NewSession(const Device& device);

// For a capture of the Linux binding that fills storage of its own and hands each frame over
// instead of lending its buffer to onData. `userData` is what the host gave AVBindSessionOpen
// beside onDataBridge. Called on the capture thread.
//
// Storage for the next frame: that of a frame the reader gave back, or an empty vector (also when
// the reader has ended).
[[nodiscard]] std::vector<uint8_t> FrameStorage(void* userData);
// Hands a whole frame to the reader, as onData hands over its copy; dropped when the reader has
// ended.
void HandOverFrame(void* userData, std::vector<uint8_t> frame);

}  // namespace lumora::avfoundation
