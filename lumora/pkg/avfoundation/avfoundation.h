// AVBind: the native capture binding, a C API of plain records, status strings and one data
// callback.
//
// The host side (session.h) is its only caller. On macOS it is implemented on the platform's
// capture frameworks; on Linux by a substitute that captures from V4L2 devices (/dev/video*) and,
// when LUMORA_VIRTUAL_CAMERA is set, from a virtual camera (see virtual_camera_linux.h). The
// declarations have C linkage so that an Objective-C++ or C implementation can provide them; they
// live at global scope because they are that implementation's interface, not library types.
//
// Statuses: every function returns a `STATUS`, null for success, otherwise a static message that
// the caller never frees. A failed call changes neither the caller's out-parameters nor the
// session record.
//
// Storage: `AVBindDevices` fills one static table that the next listing overwrites;
// `AVBindSessionProperties` fills the session's own `properties` array. Callers copy what they
// need first and never run two listings of the same storage at once.
//
// Frames: after `AVBindSessionOpen` the data callback runs on the session's own capture thread,
// one frame at a time, with the frame as one run of bytes, planes back to back and rows tightly
// packed (an MJPEG frame: the JPEG's bytes), valid only during the call. Frames that arrive while
// the callback is busy are discarded. When a capture ends by itself (a device error, the end of a
// file), the callback is called once more with `len` equal to `AVBindCaptureEnded` and `buf`
// holding the `STATUS` that ended it (null for a plain end of stream; `AVBindStatusDisconnected`
// for a device that went away); no frame follows. `AVBindSessionClose` and `AVBindSessionFree` wait
// for a running callback to return, so they must not be called from inside it, and a callback that
// blocks must be released before the session is stopped.
#pragma once

#include <cstdint>

extern "C" {

enum AVBindMediaType : uint32_t {
  AVBindMediaTypeVideo = 0,
  AVBindMediaTypeAudio = 1,
};

enum AVBindFrameFormat : uint32_t {
  AVBindFrameFormatI420 = 0,
  // Bi-planar 4:2:0: the Y plane, then the chroma samples interleaved, Cb first.
  AVBindFrameFormatNV21 = 1,
  AVBindFrameFormatYUY2 = 2,
  AVBindFrameFormatUYVY = 3,
  // One complete JPEG per frame, of varying length.
  AVBindFrameFormatMJPEG = 4,
};

// The limits of one listing.
enum : int {
  AVBindMaxDevices = 8,
  AVBindMaxProperties = 64,
  AVBindMaxUIDLength = 64,
};

// The `len` of the last callback of a capture that ended by itself.
enum : int { AVBindCaptureEnded = -1 };

// The status that ends a capture whose device was unplugged.
inline constexpr const char* AVBindStatusDisconnected = "Device was disconnected";

// The device's unique identifier as UTF-8, at most 64 bytes, always zero-terminated.
struct AVBindDevice {
  char uid[AVBindMaxUIDLength + 1];
};

struct AVBindMediaProperty {
  int32_t width;
  int32_t height;
  AVBindFrameFormat frameFormat;
  // Frames per second that the device delivers with this setting; 0 when it does not say.
  float frameRate = 0;
};

// Allocated by AVBindSessionInit, owned by the caller until AVBindSessionFree.
struct AVBindSession {
  AVBindDevice device;
  // The running capture; null before the open and after a stop.
  void* refCaptureSession;
  AVBindMediaProperty properties[AVBindMaxProperties];
};

typedef AVBindDevice* PAVBindDevice;
typedef AVBindMediaProperty* PAVBindMediaProperty;
typedef AVBindSession* PAVBindSession;
typedef const char* STATUS;
typedef void (*AVBindDataCallback)(void* pUserData, void* buf, int len);

// Lists at most 8 devices of the media type; *ppDevices then points to the static table and
// *pLen holds the count. "Unsupported media type" for a type other than 0 and 1 (tested first).
STATUS AVBindDevices(AVBindMediaType mediaType, PAVBindDevice* ppDevices, int* pLen);

// Where entry `index` of the latest video listing sits: its device node ("/dev/video0") and its
// bus ("usb-0000:00:14.0-6"), zero-terminated texts in static storage that the next listing
// overwrites, empty when the platform has none. "Device index out of range" past the listing.
STATUS AVBindDeviceLocation(int index, const char** ppNode, const char** ppBus);

// Allocates a session record for the device (all 65 bytes copied) into *ppSessionResult.
STATUS AVBindSessionInit(AVBindDevice device, PAVBindSession* ppSessionResult);

// Stops any running capture, frees the record and sets *ppSession to null.
STATUS AVBindSessionFree(PAVBindSession* ppSession);

// Lists at most 64 settings of the session's device in the device's order, into the session's
// `properties` array; *ppProperties points to it and *pLen holds the count.
STATUS AVBindSessionProperties(PAVBindSession pSession, PAVBindMediaProperty* ppProperties,
                               int* pLen);

// Starts capturing with the setting; from then on `dataCallback` is called with `pUserData`
// (which may be null) for every frame. "Failed to init device" when the device cannot be set up
// for the setting, "Unsupported frame format" for a format outside the enumeration. A setting
// with a frame rate asks the device for that rate; what it granted is `AVBindSessionFrameRate`.
STATUS AVBindSessionOpen(PAVBindSession pSession, AVBindMediaProperty property,
                         AVBindDataCallback dataCallback, void* pUserData);

// Stops capturing; success also when nothing was running.
STATUS AVBindSessionClose(PAVBindSession pSession);

// The frame rate of the running capture as the device granted it, 0 when the device does not say
// or nothing runs.
STATUS AVBindSessionFrameRate(PAVBindSession pSession, float* pFrameRate);

// The cause of the calling thread's latest failure status, naming the device or file and the
// system's reason ("open /dev/video3: permission denied"), or an empty text when there is none.
// Valid until the thread's next call into the binding. The capture thread's last callback (a
// capture that ended by itself) may read it for the status it was given.
const char* AVBindLastError(void);

// The callback that the host side passes to AVBindSessionOpen: forwards to `onData`.
void onDataBridge(void* userData, void* buf, int len);

// The host side's entry for every frame (implemented in session.cc).
void onData(void* userData, void* buf, int len);

}  // extern "C"
