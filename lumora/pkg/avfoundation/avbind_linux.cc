// The AVBind API on Linux: the virtual camera (when enabled) listed first, then the V4L2 devices.
#if defined(__linux__)
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumora/pkg/avfoundation/avfoundation.h"
#include "lumora/pkg/avfoundation/backend_linux.h"
#include "lumora/pkg/avfoundation/v4l2_linux.h"
#include "lumora/pkg/avfoundation/virtual_camera_linux.h"

namespace lumora::avfoundation::internal {
namespace {
// One text per thread, so a failure on a capture thread cannot replace the cause another thread is
// about to read.
thread_local std::string t_last_error;
}  // namespace

void SetLastError(std::string cause) { t_last_error = std::move(cause); }
void ClearLastError() { t_last_error.clear(); }
const char* LastError() { return t_last_error.c_str(); }

std::string SystemCause(std::string_view what, int err) {
  char buf[256];
  // The GNU strerror_r returns its text, which may not be `buf`.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers a leading capital unless a second one follows: "Permission denied" becomes "permission
  // denied", while a text that starts with an acronym such as "RPC" keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return std::string(what) + ": " + text;
}

std::string CutUID(std::string uid) {
  if (uid.size() > AVBindMaxUIDLength) uid.resize(AVBindMaxUIDLength);
  return uid;
}

size_t FrameSize(AVBindFrameFormat format, int width, int height) {
  // 4:2:0 chroma is halved in both directions and 4:2:2 chroma across, so odd sizes have no exact
  // packed size.
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return 0;
  // Widened before multiplying, so a large size does not overflow int.
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  switch (format) {
    case AVBindFrameFormatI420:
    case AVBindFrameFormatNV21:
      // A full Y plane plus two quarter-size chroma planes: 640x480 gives 307200 + 153600 = 460800
      // bytes. The 4:2:2 formats below take 614400.
      return n + n / 2;
    case AVBindFrameFormatYUY2:
    case AVBindFrameFormatUYVY:
      return 2 * n;
    case AVBindFrameFormatMJPEG:
      return 0;
  }
  return 0;
}

namespace {

AVBindDevice g_devices[AVBindMaxDevices];
// Entries valid for AVBindDeviceLocation. Only a video listing changes it, so an audio listing in
// between leaves the locations readable.
int g_device_count = 0;

// Where each listed device sits; made on first use, so that a listing from other files' start-up
// code finds it built.
struct Location {
  std::string node, bus;
};
// The table is never freed, so the text it holds stays usable during static destruction at exit.
Location* Locations() {
  static Location* const table = new Location[AVBindMaxDevices];
  return table;
}

// The virtual camera takes one place of the limit: with 8 allowed and a camera present, V4L2 is
// asked for 7. `report` is true for a listing and false for a lookup by identifier.
std::vector<std::unique_ptr<Source>> ListSources(bool report, size_t limit) {
  std::vector<std::unique_ptr<Source>> out;
  if (auto camera = VirtualCameraFromEnvironment(report)) out.push_back(std::move(camera));
  if (out.size() < limit) {
    for (auto& s : ListV4L2Sources(limit - out.size())) out.push_back(std::move(s));
  }
  return out;
}

// Builds a fresh, unlimited list, so it also finds devices that were beyond the eighth place or
// plugged in later. If identifiers repeat, the first match wins. Null means the device is gone.
std::unique_ptr<Source> FindSource(const AVBindDevice& device) {
  // The record comes from the caller, so the length is bounded in case it has no terminator.
  const std::string uid(device.uid, strnlen(device.uid, sizeof device.uid));
  for (auto& s : ListSources(/*report=*/false, SIZE_MAX)) {
    if (s->uid() == uid) return std::move(s);
  }
  return nullptr;
}

}  // namespace
}  // namespace lumora::avfoundation::internal

using namespace lumora::avfoundation::internal;

extern "C" {

STATUS AVBindDevices(AVBindMediaType mediaType, PAVBindDevice* ppDevices, int* pLen) {
  ClearLastError();
  if (mediaType > AVBindMediaTypeAudio) return kStatusUnsupportedMediaType;
  if (ppDevices == nullptr || pLen == nullptr) return kStatusNullArgument;
  int n = 0;
  // No audio capture exists here: audio listings are empty.
  if (mediaType == AVBindMediaTypeVideo) {
    for (const auto& s : ListSources(/*report=*/true, AVBindMaxDevices)) {
      // Uses the same index as the g_devices entry on the next line; AVBindDeviceLocation depends
      // on the two tables matching.
      Locations()[n] = {s->node(), s->bus()};
      AVBindDevice& d = g_devices[n++];
      // Clearing all 65 bytes leaves a terminator even after a 64-byte identifier.
      std::memset(d.uid, 0, sizeof d.uid);
      const std::string uid = CutUID(s->uid());
      std::memcpy(d.uid, uid.data(), uid.size());
    }
    g_device_count = n;
  }
  *ppDevices = g_devices;
  *pLen = n;
  return nullptr;
}

STATUS AVBindDeviceLocation(int index, const char** ppNode, const char** ppBus) {
  ClearLastError();
  if (ppNode == nullptr || ppBus == nullptr) return kStatusNullArgument;
  if (index < 0 || index >= g_device_count) return "Device index out of range";
  *ppNode = Locations()[index].node.c_str();
  *ppBus = Locations()[index].bus.c_str();
  return nullptr;
}

STATUS AVBindSessionInit(AVBindDevice device, PAVBindSession* ppSessionResult) {
  ClearLastError();
  if (ppSessionResult == nullptr) return kStatusNullArgument;
  auto* session = new AVBindSession;
  session->device = device;
  session->refCaptureSession = nullptr;
  *ppSessionResult = session;
  return nullptr;
}

STATUS AVBindSessionFree(PAVBindSession* ppSession) {
  ClearLastError();
  if (ppSession == nullptr || *ppSession == nullptr) return kStatusNullArgument;
  // Stops the capture before its record goes away; deleting null does nothing, so a session that
  // was never opened can be freed too. The cast is exact because AVBindSessionOpen stored a
  // Capture pointer.
  delete static_cast<Capture*>((*ppSession)->refCaptureSession);
  delete *ppSession;
  *ppSession = nullptr;
  return nullptr;
}

STATUS AVBindSessionProperties(PAVBindSession pSession, PAVBindMediaProperty* ppProperties,
                               int* pLen) {
  ClearLastError();
  if (pSession == nullptr || ppProperties == nullptr || pLen == nullptr) {
    return kStatusNullArgument;
  }
  std::vector<AVBindMediaProperty> list;
  // A device that has gone away yields an empty list and success, not a failure.
  if (auto source = FindSource(pSession->device)) list = source->Properties();
  // Clears every slot, so a shorter list leaves no settings from an earlier call behind it.
  for (AVBindMediaProperty& p : pSession->properties) p = AVBindMediaProperty{};
  int n = 0;
  for (const AVBindMediaProperty& p : list) {
    if (n == AVBindMaxProperties) break;
    pSession->properties[n++] = p;
  }
  *ppProperties = pSession->properties;
  *pLen = n;
  return nullptr;
}

STATUS AVBindSessionOpen(PAVBindSession pSession, AVBindMediaProperty property,
                         AVBindDataCallback dataCallback, void* pUserData) {
  ClearLastError();
  if (pSession == nullptr || dataCallback == nullptr) return kStatusNullArgument;
  // A second capture on one record would leave the first running with nothing to stop it.
  if (pSession->refCaptureSession != nullptr) return kStatusAlreadyCapturing;
  // The lookup comes before the format test, so a missing device with a bad format reports the
  // device.
  std::unique_ptr<Source> source = FindSource(pSession->device);
  if (source == nullptr) {
    SetLastError(std::string(pSession->device.uid,
                             strnlen(pSession->device.uid, sizeof pSession->device.uid)) +
                 ": no such device (unplugged?)");
    return kStatusInitDevice;
  }
  if (property.frameFormat > AVBindFrameFormatMJPEG) return kStatusUnsupportedFormat;
  std::unique_ptr<Capture> capture;
  // On failure the session stays unopened and can be tried again. On success the Source is
  // destroyed when this function returns while the capture runs on, so a Capture must not depend
  // on its Source.
  if (STATUS status = source->Open(property, dataCallback, pUserData, &capture)) return status;
  pSession->refCaptureSession = capture.release();
  return nullptr;
}

STATUS AVBindSessionClose(PAVBindSession pSession) {
  ClearLastError();
  if (pSession == nullptr) return kStatusNullArgument;
  delete static_cast<Capture*>(pSession->refCaptureSession);
  // Null lets the session be opened again and keeps a later close or free from deleting the
  // capture twice.
  pSession->refCaptureSession = nullptr;
  return nullptr;
}

STATUS AVBindSessionFrameRate(PAVBindSession pSession, float* pFrameRate) {
  ClearLastError();
  if (pSession == nullptr || pFrameRate == nullptr) return kStatusNullArgument;
  const auto* capture = static_cast<const Capture*>(pSession->refCaptureSession);
  *pFrameRate = capture != nullptr ? capture->frameRate() : 0;
  return nullptr;
}

// Unlike the other entries it does not clear the text, so reading it twice gives the same cause.
const char* AVBindLastError(void) { return LastError(); }

void onDataBridge(void* userData, void* buf, int len) { onData(userData, buf, len); }

}  // extern "C"
#endif
