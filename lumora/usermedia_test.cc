// The request for user media and the media stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "lumora/fakes_test.h"
#include "lumora/lumora.h"
#include "lumora/mediastream.h"
#include "lumora/track.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using driver::DriverPtr;
using fakes::FakeCamera;
using fakes::FakeMicrophone;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The request is a callback, not a value: it writes width and height into the constraints it is
// handed, with new `Int` objects on every call, and leaves the other constraints as they were.
MediaOption VGA() {
  return [](MediaTrackConstraints& c) {
    c.VideoConstraints.Width = std::make_shared<prop::Int>(640);
    c.VideoConstraints.Height = std::make_shared<prop::Int>(480);
  };
}

// Every test gets a manager of its own, so a device is a candidate only if the test itself added
// it. Tests use that: leaving out the microphone or the camera is how they make one half of a
// request fail.
class UserMediaTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCamera> AddCamera(std::string type = "camera") {
    // The larger mode comes first, so a request for 640x480 gets it only when the modes are
    // compared for fit; taking the first would give 1280x720.
    auto cam = std::make_shared<FakeCamera>(
        std::vector{fakes::VideoSetting(1280, 720), fakes::VideoSetting(640, 480)});
    // The driver handle and the fake are kept apart: `camera_` answers for status and ID, the
    // returned fake for what reached the device (`opens`, `recorded`) and for injected errors.
    camera_ = fakes::AddDriver(manager_, cam, {"cam", std::move(type), 0});
    return cam;
  }
  std::shared_ptr<FakeMicrophone> AddMicrophone() {
    auto mic = std::make_shared<FakeMicrophone>(std::vector{fakes::AudioSetting(48000, 20ms)});
    mic_ = fakes::AddDriver(manager_, mic, {"mic", "microphone", 0});
    return mic;
  }
  // The tests fill the constraints by position: audio option, video option, codec selector. A null
  // option asks for no track of that kind.
  Expected<MediaStreamPtr> Get(MediaStreamConstraints c) {
    return GetUserMedia(manager_, fakes::QuietLogger(), c);
  }

  driver::Manager manager_;
  DriverPtr camera_, mic_;
};

TEST_F(UserMediaTest, NoOptionsGiveAnEmptyStream) {
  std::shared_ptr<FakeCamera> cam = AddCamera();
  Expected<MediaStreamPtr> s = Get({});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT((*s)->GetTracks(), IsEmpty());
  EXPECT_THAT((*s)->GetVideoTracks(), IsEmpty());
  EXPECT_THAT((*s)->GetAudioTracks(), IsEmpty());
  // A camera is registered, so this shows that an empty request leaves even an available device
  // alone.
  EXPECT_EQ(cam->opens, 0);
}

TEST_F(UserMediaTest, OneTrackPerKindAskedFor) {
  std::shared_ptr<FakeCamera> cam = AddCamera();
  std::shared_ptr<FakeMicrophone> mic = AddMicrophone();
  auto selector = NewCodecSelector();
  Expected<MediaStreamPtr> s = Get({nullptr, VGA(), selector});
  ASSERT_TRUE(s) << s.error().message();
  std::vector<TrackPtr> video = (*s)->GetVideoTracks();
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]->Kind(), VideoInput);
  EXPECT_EQ(video[0]->ID(), camera_->ID());
  EXPECT_THAT((*s)->GetTracks(), ElementsAre(video[0]));
  EXPECT_THAT((*s)->GetAudioTracks(), IsEmpty());
  EXPECT_THAT((*s)->VideoTracks(), ElementsAre(video[0]));
  EXPECT_THAT((*s)->AudioTracks(), IsEmpty());
  EXPECT_EQ(camera_->Status(), driver::StateRunning);
  EXPECT_EQ(cam->recorded.Video.Width, 640);  // the best fit, as selected
  EXPECT_EQ(cam->recorded.DeviceID, camera_->ID());
  EXPECT_EQ(mic->opens, 0);
  // `Close` returns an `Error`, so false means success. The camera has to be released here,
  // because the next request wants it again and an open driver cannot be opened a second time.
  EXPECT_FALSE(video[0]->Close());

  // The audio option sets nothing, yet it is not null, and that is enough to ask for an audio
  // track.
  s = Get({[](MediaTrackConstraints&) {}, VGA(), selector});
  ASSERT_TRUE(s) << s.error().message();
  std::vector<TrackPtr> audio = (*s)->GetAudioTracks();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0]->ID(), mic_->ID());
  EXPECT_THAT((*s)->AudioTracks(), ElementsAre(audio[0]));
  EXPECT_THAT((*s)->GetTracks(), UnorderedElementsAre(audio[0], (*s)->GetVideoTracks().at(0)));
  EXPECT_EQ(mic_->Status(), driver::StateRunning);
}

TEST_F(UserMediaTest, AudioFailureClosesTheVideoTrack) {
  AddCamera();
  // Only a camera is registered: video can be had, audio has no candidate, and the request as a
  // whole fails with the error of the audio half.
  Expected<MediaStreamPtr> s = Get({[](MediaTrackConstraints&) {}, VGA(), nullptr});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), errNotFound);
  // The caller gets no stream and so has no track to close; a camera left running here could not
  // be released by anyone.
  EXPECT_EQ(camera_->Status(), driver::StateClosed);
}

TEST_F(UserMediaTest, VideoFailureNeverAsksForAudio) {
  std::shared_ptr<FakeMicrophone> mic = AddMicrophone();
  bool asked = false;
  // The audio option doubles as a probe: if the audio half were tried, calling the option would
  // set `asked`. With no camera registered, the request ends at video.
  Expected<MediaStreamPtr> s = Get({[&](MediaTrackConstraints&) { asked = true; }, VGA(), nullptr});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), errNotFound);
  EXPECT_FALSE(asked);
  EXPECT_EQ(mic->opens, 0);
}

TEST_F(UserMediaTest, ScreensAreNeverVideoCandidates) {
  // This is the same fake with the same modes as in the other tests, so its type alone keeps it
  // from being chosen.
  std::shared_ptr<FakeCamera> screen = AddCamera("screen");
  Expected<MediaStreamPtr> s = Get({nullptr, VGA(), nullptr});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), errNotFound);
  EXPECT_EQ(screen->opens, 0);
}

TEST_F(UserMediaTest, TrackCreationErrorsAreReturned) {
  std::shared_ptr<FakeCamera> cam = AddCamera();
  Expected<MediaStreamPtr> first = Get({nullptr, VGA(), nullptr});
  ASSERT_TRUE(first);
  // The camera records for the first stream: it is still a candidate, but cannot open again.
  Expected<MediaStreamPtr> second = Get({nullptr, VGA(), nullptr});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "invalid state: driver is already opened");
  // The refused request must leave the first stream's recording as it was.
  EXPECT_EQ(camera_->Status(), driver::StateRunning);

  // Closing the first track lets the next request get past opening, so that it fails at recording
  // instead, with the very error set on the fake.
  EXPECT_FALSE((*first)->GetTracks().at(0)->Close());
  cam->record_err = NewError("no signal");
  second = Get({nullptr, VGA(), nullptr});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), cam->record_err);
  // The driver was opened before recording failed, so it must be closed again on that path.
  EXPECT_EQ(camera_->Status(), driver::StateClosed);
}

// A track that is nothing but its kind.
class KindTrack final : public Track {
 public:
  explicit KindTrack(MediaDeviceType kind) : kind_(kind) {}
  Error Close() override { return {}; }
  // Every instance gives the same ID, so a stream that told tracks apart by ID would merge `v`,
  // `a`, `out` and `twin` below.
  std::string ID() const override { return "kind"; }
  MediaDeviceType Kind() const override { return kind_; }
  Expected<EncodedReaderPtr> NewEncodedReader(const std::string&) override {
    return Unexpected(NewError("none"));
  }
  void OnEnded(EndedHandler) override {}
  Expected<webrtc::TrackPtr> Bind(webrtc::PeerConnectionPtr) override {
    return Unexpected(NewError("none"));
  }
  Expected<RTPReadCloserPtr> NewRTPReader(const std::string&, int) override {
    return Unexpected(NewError("none"));
  }
  Error Unbind(const webrtc::PeerConnectionPtr&) override { return NewError("none"); }

 private:
  MediaDeviceType kind_;
};

TEST(MediaStreamTest, HoldsEachTrackOnceByIdentity) {
  TrackPtr v = std::make_shared<KindTrack>(VideoInput);
  TrackPtr a = std::make_shared<KindTrack>(AudioInput);
  TrackPtr out = std::make_shared<KindTrack>(AudioOutput);
  TrackPtr twin = std::make_shared<KindTrack>(VideoInput);  // equal in all but identity
  // The list holds a duplicate and a null on purpose: of four entries two tracks remain.
  MediaStreamPtr s = NewMediaStream({v, v, a, nullptr});
  EXPECT_THAT(s->GetTracks(), UnorderedElementsAre(v, a));

  s->AddTrack(v);
  s->AddTrack(out);
  s->AddTrack(twin);
  std::vector<TrackPtr> before = s->GetTracks();
  EXPECT_THAT(before, UnorderedElementsAre(v, a, out, twin));
  EXPECT_THAT(s->GetVideoTracks(), UnorderedElementsAre(v, twin));
  EXPECT_THAT(s->GetAudioTracks(), ElementsAre(a));  // an output is no audio input
  EXPECT_THAT(s->VideoTracks(), IsEmpty());          // video by kind, but not `VideoTrack`s

  // This track matches `a` in kind and ID but is another object, so nothing is removed. The second
  // removal of `twin` below likewise finds nothing and does no harm.
  s->RemoveTrack(std::make_shared<KindTrack>(AudioInput));
  s->RemoveTrack(twin);
  s->RemoveTrack(twin);
  EXPECT_THAT(s->GetTracks(), UnorderedElementsAre(v, a, out));
  EXPECT_EQ(before.size(), 4u);  // a list once returned is the caller's own
}

TEST(MediaStreamTest, QueriesAndChangesFromSeveralThreads) {
  TrackPtr steady = std::make_shared<KindTrack>(AudioInput);
  MediaStreamPtr s = NewMediaStream({steady});
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        // Threads 0 and 2 add and remove video tracks of their own while threads 1 and 3 read the
        // audio list. The changes concern video alone, so every read must give exactly `steady`.
        if (i % 2 == 0) {
          TrackPtr t = std::make_shared<KindTrack>(VideoInput);
          s->AddTrack(t);
          s->RemoveTrack(t);
        } else {
          std::vector<TrackPtr> audio = s->GetAudioTracks();
          // The size is tested first so that `audio[0]` is not read from an empty list. The result
          // goes into an atomic because several threads may set it.
          if (audio.size() != 1 || audio[0] != steady) bad = true;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(bad);
  // Each writer removed every track it added, so after the joins the stream is back to what it
  // began with.
  EXPECT_THAT(s->GetTracks(), ElementsAre(steady));
}

}  // namespace
}  // namespace lumora
