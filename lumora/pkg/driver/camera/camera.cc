#include "lumora/pkg/driver/camera/camera.h"

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "lumora/pkg/frame/decoder.h"
#include "lumora/pkg/image/core.h"

namespace lumora::camera {
namespace {

LUMORA_SENTINEL(errNotOpened, "camera is not opened");

// MJPEG pictures that the decoder refuses in a row before the reader gives up with the error.
constexpr int kMaxRefusedPictures = 30;

// The frames of one recording, decoded.
class cameraReader final : public video::Reader, public driver::FrameRateReporter {
 public:
  cameraReader(std::shared_ptr<avfoundation::ReadCloser> r, frame::DecoderPtr d, std::string label,
               bool compressed, int width, int height)
      : r_(std::move(r)),
        d_(std::move(d)),
        label_(std::move(label)),
        compressed_(compressed),
        width_(width),
        height_(height) {}

  video::ReadResult Read() override {
    for (int refused = 0;; ++refused) {
      ReadResult<std::vector<uint8_t>> raw = r_->Read();
      if (raw.err) {
        if (raw.err == avfoundation::errDisconnected) {
          return {nullptr, NoRelease, Errorf("camera {} was disconnected", label_)};
        }
        return {nullptr, NoRelease, raw.err};
      }
      // The image may view the frame's bytes: it shares their ownership. When the last owner
      // lets go, the storage goes back to the capture for a later frame.
      std::shared_ptr<std::vector<uint8_t>> bytes(
          new std::vector<uint8_t>(std::move(raw.value)),
          [owner = std::weak_ptr<avfoundation::ReadCloser>(r_)](std::vector<uint8_t>* v) {
            if (std::shared_ptr<avfoundation::ReadCloser> r = owner.lock()) {
              r->Recycle(std::move(*v));
            }
            delete v;
          });
      video::ReadResult img =
          d_->Decode(image::Bytes{std::span<uint8_t>(*bytes), bytes}, width_, height_);
      // A damaged picture is never shown; a webcam's next one is usually whole.
      if (img.err && compressed_ && refused + 1 < kMaxRefusedPictures) continue;
      return img;
    }
  }

  float GrantedFrameRate() const override { return r_->FrameRate(); }

 private:
  std::shared_ptr<avfoundation::ReadCloser> r_;
  frame::DecoderPtr d_;
  std::string label_;
  bool compressed_;
  int width_, height_;
};

}  // namespace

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
  return video::ReaderPtr(std::make_shared<cameraReader>(
      std::move(*reader), std::move(*decoder), device.UID,
      p.Video.FrameFormat == frame::FormatMJPEG, static_cast<int>(p.Video.Width),
      static_cast<int>(p.Video.Height)));
}

driver::Discovery Discover() {
  // The drivers this discovery registered, by camera identifier.
  auto registered = std::make_shared<std::map<std::string, std::string>>();
  return [registered](driver::Manager& m) -> Error {
    auto devices = avfoundation::Devices(avfoundation::Video);
    if (!devices) return devices.error();
    std::set<std::string> present;
    for (avfoundation::Device& d : *devices) {
      present.insert(d.UID);
      if (registered->contains(d.UID)) continue;
      driver::Info info;
      info.Label = d.UID;
      info.DeviceType = driver::DeviceType(driver::Camera);
      info.Priority = 0;
      const std::string uid = d.UID;
      (*registered)[uid] =
          m.RegisterDriver(std::make_shared<camera>(std::move(d)), std::move(info))->ID();
    }
    // A camera that is gone leaves once nobody uses its driver.
    for (auto it = registered->begin(); it != registered->end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      const driver::DriverPtr drv = m.Find(it->second);
      if (drv != nullptr && drv->Status() != driver::StateClosed) {
        ++it;
        continue;
      }
      (void)m.Unregister(it->second);
      it = registered->erase(it);
    }
    return Error();
  };
}

Error registerCameras(driver::Manager& m) {
  driver::Discovery d = Discover();
  Error err = d(m);
  m.AddDiscovery(std::move(d));
  return err;
}

}  // namespace lumora::camera
