// capture: the library in a few steps. Asks for a 640x480 video track, reads a few frames from
// it, then a few H.264 units, and closes everything.
//
//   $ LUMORA_VIRTUAL_CAMERA=1 capture
//   camera 3f0c...: 640x480
//   frame 1: 640x480
//   ...
//   H.264 unit 1: 5012 bytes, starts with a sequence parameter set
//
// Build it against an installed lumora with find_package(lumora) and lumora::lumora (see
// examples/CMakeLists.txt), or with pkg-config: g++ -std=c++23 main.cc $(pkg-config --cflags
// --libs lumora).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "lumora/lumora.h"               // GetUserMedia, the request
#include "lumora/mediastream.h"          // MediaStream, its tracks
#include "lumora/pkg/codec/x264/x264.h"  // the H.264 encoder's parameters
#include "lumora/pkg/image/image.h"      // the images that video readers return
#include "lumora/pkg/prop/prop.h"        // the constraint kinds
#include "lumora/track.h"                // VideoTrack

int main() {
  // The encoders that tracks of this request may use: H.264 through x264 at 1 Mbit/s.
  auto x264Params = std::make_shared<lumora::x264::Params>();
  x264Params->BitRate = 1'000'000;
  x264Params->Preset = lumora::x264::PresetVeryfast;

  // One video track, the camera setting that fits 640x480 best. Ideal values: a camera without
  // that size still gives its nearest one. No audio is asked for.
  lumora::MediaStreamConstraints request;
  request.Video = [](lumora::MediaTrackConstraints& c) {
    c.VideoConstraints.Width = std::make_shared<lumora::prop::Int>(640);
    c.VideoConstraints.Height = std::make_shared<lumora::prop::Int>(480);
  };
  request.Codec = lumora::NewCodecSelector(lumora::WithVideoEncoders(x264Params));
  lumora::Expected<lumora::MediaStreamPtr> stream = lumora::GetUserMedia(request);
  if (!stream) {
    std::fprintf(stderr, "no camera: %s\n", stream.error().str().c_str());
    return 1;
  }
  std::shared_ptr<lumora::VideoTrack> track = (*stream)->VideoTracks().at(0);
  std::printf("camera %s\n", track->ID().c_str());

  // Raw frames: any number of readers share the track; each read returns the newest frame.
  // The image stays valid while it is held; call `release` once done with it.
  lumora::video::ReaderPtr frames = track->Broadcaster()->NewReader(/*copyFrame=*/false);
  for (int i = 1; i <= 3; ++i) {
    lumora::video::ReadResult r = frames->Read();
    if (r.err) {
      std::fprintf(stderr, "read: %s\n", r.err.str().c_str());
      (void)track->Close();
      return 1;
    }
    const lumora::image::Rectangle b = r.value->Bounds();
    std::printf("frame %d: %dx%d\n", i, b.Dx(), b.Dy());
    r.release();
  }

  // Encoded output: a byte stream of H.264 (Annex B). A read never mixes two encoded pictures,
  // so with a buffer large enough each read is one picture.
  lumora::Expected<lumora::EncodedReaderPtr> h264 =
      track->NewEncodedReader(lumora::codec::NameH264);
  if (!h264) {
    std::fprintf(stderr, "encoder: %s\n", h264.error().str().c_str());
    (void)track->Close();
    return 1;
  }
  std::vector<uint8_t> buf(4 << 20);
  for (int i = 1; i <= 3; ++i) {
    lumora::base::IOResult r = (*h264)->Read(buf);
    if (r.err == lumora::io::ErrEOF) {  // the camera's stream has ended
      std::printf("end of stream\n");
      break;
    }
    if (r.err) {
      std::fprintf(stderr, "encoded read: %s\n", r.err.str().c_str());
      break;
    }
    // An Annex B start code, then the NAL unit type in the low five bits (7: sequence parameter
    // set, which leads every key frame).
    const bool sps = r.n > 4 && (buf[4] & 0x1f) == 7;
    std::printf("H.264 unit %d: %zu bytes%s\n", i, r.n,
                sps ? ", starts with a sequence parameter set" : "");
  }

  // Close the encoded stream (its encoder), then the track (the camera).
  (void)(*h264)->Close();
  if (lumora::Error err = track->Close()) {
    std::fprintf(stderr, "close: %s\n", err.str().c_str());
    return 1;
  }
  return 0;
}
