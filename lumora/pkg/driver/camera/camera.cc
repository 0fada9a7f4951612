#include "lumora/pkg/driver/camera/camera.h"

#include <span>
#include <utility>

#include "lumora/pkg/frame/decoder.h"
#include "lumora/pkg/image/core.h"

namespace lumora::camera {

LUMORA_SENTINEL(errNotOpened, "camera is not opened");

camera::camera(avfoundation::Device d) : device(std::move(d)) {}

Error camera::Open() {
  auto s = avfoundation::NewSession(device);
  if (!s) {
    session.reset();
    return s.error();
  }
  session = std::move(*s);
  return Error();
}

Error camera::Close() {
  if (!session) return Error();
  return session->Close();
}

std::vector<prop::Media> camera::Properties() {
  if (!session) return {};
  return session->Properties();
}

Expected<video::ReaderPtr> camera::VideoRecord(prop::Media p) {
  Expected<frame::DecoderPtr> decoder = frame::NewDecoder(p.Video.FrameFormat);
  if (!decoder) return Unexpected(decoder.error());
  if (!session) return Unexpected(errNotOpened);
  auto reader = session->Open(p);
  if (!reader) return Unexpected(reader.error());
  // Session::Open has checked that the size fits 32 bits.
  const int width = static_cast<int>(p.Video.Width);
  const int height = static_cast<int>(p.Video.Height);
  return video::NewReaderFunc(
      [r = std::move(*reader), d = std::move(*decoder), width, height]() -> video::ReadResult {
        ReadResult<std::vector<uint8_t>> raw = r->Read();
        if (raw.err) return {nullptr, NoRelease, raw.err};
        // The image may view the frame's bytes: it shares their ownership.
        auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(raw.value));
        return d->Decode(image::Bytes{std::span<uint8_t>(*bytes), bytes}, width, height);
      });
}

Error registerCameras(driver::Manager& m) {
  auto devices = avfoundation::Devices(avfoundation::Video);
  if (!devices) return devices.error();
  for (avfoundation::Device& d : *devices) {
    driver::Info info;
    info.Label = d.UID;
    info.DeviceType = driver::DeviceType(driver::Camera);
    info.Priority = 0;
    (void)m.Register(std::make_shared<camera>(std::move(d)), std::move(info));
  }
  return Error();
}

}  // namespace lumora::camera
