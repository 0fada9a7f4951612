#include "tools/webrtc/media.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lumora/codec.h"
#include "lumora/lumora.h"
#include "lumora/meta.h"
#include "lumora/pkg/driver/filter.h"
#include "lumora/pkg/driver/manager.h"
#include "lumora/pkg/io/video/scale.h"
#include "lumora/pkg/prop/prop.h"

namespace lumora::webrtctool {

void Media::Close() {
  if (microphone) (void)microphone->Close();
  if (camera) (void)camera->Close();
}

namespace {

// What a derived track records from: nothing of its own to close.
class derived final : public Source {
 public:
  explicit derived(std::string id) : id_(std::move(id)) {}
  Error Close() override { return {}; }
  std::string ID() const override { return id_; }

 private:
  const std::string id_;
};

}  // namespace

Expected<TrackPtr> HalfSizeTrack(const TrackPtr& camera, std::shared_ptr<x264::Params> params) {
  auto video = std::dynamic_pointer_cast<VideoTrack>(camera);
  if (!video) return Unexpected(NewError("a half-size picture needs a video track"));
  DetectedProp now = detectCurrentVideoProp(*video->Broadcaster());
  if (now.err) return Unexpected(now.err);
  // x264 takes even sizes only.
  const int width = static_cast<int>(std::max<int64_t>(2, now.media.Video.Width / 4 * 2));
  const int height = static_cast<int>(std::max<int64_t>(2, now.media.Video.Height / 4 * 2));
  video::ReaderPtr scaled = video::Scale(
      width, height, video::ScalerFastBoxSampling)(video->Broadcaster()->NewReader(false));
  return TrackPtr(newVideoTrackFromReader(std::make_shared<derived>(camera->ID() + "-half"),
                                          std::move(scaled),
                                          NewCodecSelector(WithVideoEncoders(std::move(params)))));
}

Expected<Media> OpenMedia(bool audio) {
  Media m;
  m.x264 = std::make_shared<x264::Params>();
  m.x264->BitRate = 1'000'000;
  m.x264->KeyFrameInterval = 60;
  m.x264->Preset = x264::PresetVeryfast;
  m.x264->Profile = x264::ProfileConstrainedBaseline;
  m.opus = std::make_shared<opus::Params>();
  m.opus->BitRate = 64'000;
  // Receivers do not ask for lost audio again (browsers offer no NACK for Opus), so each packet
  // carries the one before it at a lower rate, within the same bit rate: over a link losing 5% of
  // the packets a browser then conceals 0.1% of the samples instead of 4%, 2% instead of 15% at
  // 15% loss. Opus adds that redundancy only when told to expect loss, 10% here.
  m.opus->FEC = true;
  m.opus->PacketLossPercentage = 10;

  MediaStreamConstraints request;
  request.Video = [](MediaTrackConstraints& c) {
    c.VideoConstraints.Width = std::make_shared<prop::Int>(640);
    c.VideoConstraints.Height = std::make_shared<prop::Int>(480);
  };
  request.Codec = NewCodecSelector(WithVideoEncoders(m.x264), WithAudioEncoders(m.opus));
  const bool microphone = audio && !driver::manager().Query(driver::FilterAudioRecorder()).empty();
  Expected<MediaStreamPtr> stream = Unexpected(NewError("no media asked for"));
  if (microphone) {
    MediaStreamConstraints both = request;
    both.Audio = [](MediaTrackConstraints& c) {
      c.AudioConstraints.SampleRate = std::make_shared<prop::Int>(48000);
      c.AudioConstraints.ChannelCount = std::make_shared<prop::Int>(2);
    };
    stream = GetUserMedia(both);
    if (!stream) m.withoutAudio = stream.error().str();
  }
  // Without a microphone, or when the two together cannot be had: the camera alone, whose own
  // error is the one to report.
  if (!stream) stream = GetUserMedia(request);
  if (!stream) return Unexpected(stream.error());
  m.stream = *stream;
  std::vector<TrackPtr> video = m.stream->GetVideoTracks();
  std::vector<TrackPtr> sound = m.stream->GetAudioTracks();
  if (!sound.empty()) m.microphone = sound.front();
  if (video.empty()) {
    m.Close();
    return Unexpected(NewError("the media stream has no video track"));
  }
  m.camera = video.front();
  return m;
}

}  // namespace lumora::webrtctool
