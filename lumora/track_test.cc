/*
 * Checks how a track carries media from a device to its consumers and how its end is reported. The
 * handler tests drive a bare base track over a stub source by calling onError directly, and the
 * encoded reader tests put a scripted encoder on such a track. The fixture tests open real tracks
 * on fake drivers, so a frame passes from the device through the transforms and the broadcaster to
 * a raw reader or an encoder. The fakes are scripted before a read can reach them and keep their
 * own counters, which the checks compare with what the consumers saw.
 */
#include "lumora/track.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumora/fakes_test.h"
#include "lumora/pkg/codec/x264/x264.h"
#include "lumora/pkg/image/rgba.h"
#include "lumora/pkg/wave/audio.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using driver::DriverPtr;
using fakes::FakeCamera;
using fakes::FakeEncoder;
using fakes::FakeMicrophone;
using fakes::FakeVideoBuilder;

// Gives a base track something to own without a device behind it, so the tests using it see only
// errors they report or script themselves.
class StubSource final : public Source {
 public:
  Error Close() override { return {}; }
  std::string ID() const override { return "stub"; }
};

// Every call of a handler, with its thread.
struct Calls {
  struct Call {
    Error err;
    std::thread::id thread;
  };
  std::vector<Call> calls;
  // The returned handler holds a pointer to this object, so it must stay in place and outlive the
  // last report. The vector has no lock either; tests that report from several threads count with
  // atomics instead.
  EndedHandler Handler() {
    return [this](Error e) { calls.push_back({e, std::this_thread::get_id()}); };
  }
};

TEST(EndHandlerTest, RunsOnceWithTheFirstReportedError) {
  baseTrackPtr t = newBaseTrack(std::make_shared<StubSource>(), VideoInput, nullptr);
  Calls first, second;
  const Error e1 = NewError("one"), e2 = NewError("two");
  t->OnEnded(first.Handler());
  t->onError(Error{});  // not an error: nothing happens
  EXPECT_TRUE(first.calls.empty());
  t->onError(e1);
  // Arrives after the handler has run, so it is not delivered and does not change what the handler
  // was given.
  t->onError(e2);
  ASSERT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(first.calls[0].err, e1);
  // A handler registered after the run is stored but never runs.
  t->OnEnded(second.Handler());
  t->onError(NewError("three"));
  EXPECT_TRUE(second.calls.empty());
  EXPECT_EQ(first.calls.size(), 1u);
}

TEST(EndHandlerTest, LateHandlerRunsAtOnceWithTheLastError) {
  baseTrackPtr t = newBaseTrack(std::make_shared<StubSource>(), AudioInput, nullptr);
  const Error e1 = NewError("one"), e2 = NewError("two");
  t->onError(e1);
  // With no handler registered, a later error overwrites the stored one, so e2 and not e1 is what
  // a late handler gets.
  t->onError(e2);
  Calls c;
  t->OnEnded(c.Handler());
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].err, e2);
  // The handler has run inside OnEnded on the caller's own thread, so a caller must be ready for
  // it before OnEnded returns.
  EXPECT_EQ(c.calls[0].thread, std::this_thread::get_id());
}

TEST(EndHandlerTest, NullHandlerHearsNothing) {
  baseTrackPtr t = newBaseTrack(std::make_shared<StubSource>(), VideoInput, nullptr);
  Calls c;
  t->OnEnded(c.Handler());
  t->OnEnded(nullptr);  // removes the handler
  t->onError(NewError("one"));
  const Error e2 = NewError("two");
  // Errors reported while no handler is set are still stored but do not count as the one run,
  // which leaves that run for the handler registered below.
  t->onError(e2);
  EXPECT_TRUE(c.calls.empty());
  // Nothing has run yet, so a real handler still gets the last error.
  t->OnEnded(c.Handler());
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].err, e2);
}

TEST(EndHandlerTest, HandlerRunsWithoutTheTracksLock) {
  baseTrackPtr t = newBaseTrack(std::make_shared<StubSource>(), VideoInput, nullptr);
  Calls inner;
  int runs = 0;
  const Error e = NewError("device gone");
  // Reporting and registering from inside the handler must neither deadlock nor run again.
  t->OnEnded([&](Error got) {
    ++runs;
    EXPECT_EQ(got, e);
    // The track must mark the handler as run before calling it. Were it marked afterwards, this
    // report would enter the handler again and recurse without end.
    t->onError(NewError("from the handler"));
    t->OnEnded(inner.Handler());
  });
  t->onError(e);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(inner.calls.empty());
}

TEST(EndHandlerTest, TwoThreadsReportingAtOnceRunTheHandlerOnce) {
  // Whether the two reports really overlap depends on scheduling, so one round could pass by luck.
  for (int round = 0; round < 20; ++round) {
    baseTrackPtr t = newBaseTrack(std::make_shared<StubSource>(), VideoInput, nullptr);
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    t->OnEnded([&](Error) {
      ++runs;
      // Keeps the handler busy while the second report comes in. Without the pause the other
      // thread would probably find `finished` set even if onError did not wait.
      std::this_thread::sleep_for(2ms);
      finished = true;
    });
    // Lets neither thread go on until both have arrived, which brings the two onError calls as
    // close together as possible.
    std::latch start(2);
    auto report = [&] {
      start.arrive_and_wait();
      t->onError(NewError("read failed"));
      // Whoever did not run the handler waited for it.
      EXPECT_TRUE(finished);
    };
    std::thread a(report), b(report);
    // Both threads must be done before `runs` is read and before the locals they hold by reference
    // go out of scope at the end of the round.
    a.join();
    b.join();
    EXPECT_EQ(runs, 1);
  }
}

// A transform that replaces every frame by an RGBA image whose width follows `width`.
video::TransformFunc Widen(std::function<int(int)> width) {
  return [width](video::ReaderPtr r) {
    // The reader keeps its own copies of the inner reader and of `width`, so it stays valid after
    // the transform call has returned.
    return video::NewReaderFunc([r, width] {
      video::ReadResult in = r->Read();
      // Passes the inner error on unchanged and before the image is touched, since a failed read
      // need not carry one.
      if (in.err) return in;
      // Measures the image the inner reader delivered, not the device's setting, so the widths of
      // stacked transforms compound.
      const int w = width(in.value->Bounds().Dx());
      return video::ReadResult{image::NewRGBA(image::Rect(0, 0, w, 1)), NoRelease, {}};
    });
  };
}

class TrackTest : public ::testing::Test {
 protected:
  // Registers the camera and opens a track on it with exactly this setting. On failure it returns
  // null, so callers assert on the result before using it. Each call replaces `camera_driver_`, so
  // status checks refer to the latest camera.
  std::shared_ptr<VideoTrack> Video(std::shared_ptr<FakeCamera> cam, prop::Media setting,
                                    CodecSelectorPtr selector = nullptr) {
    camera_driver_ = fakes::AddDriver(manager_, cam, {"cam", "camera", 0});
    MediaTrackConstraints c;
    c.selectedMedia = setting;
    Expected<TrackPtr> t = newTrackFromDriver(camera_driver_, c, std::move(selector));
    // A fatal assertion cannot be used here because it returns from the function without a value;
    // hence the soft check and the null result.
    EXPECT_TRUE(t) << t.error().message();
    return t ? std::dynamic_pointer_cast<VideoTrack>(*t) : nullptr;
  }

  // Works like Video but keeps its driver in a separate field, so one test can hold a camera track
  // and a microphone track together.
  std::shared_ptr<AudioTrack> Audio(std::shared_ptr<FakeMicrophone> mic, prop::Media setting,
                                    CodecSelectorPtr selector = nullptr) {
    mic_driver_ = fakes::AddDriver(manager_, mic, {"mic", "microphone", 0});
    MediaTrackConstraints c;
    c.selectedMedia = setting;
    Expected<TrackPtr> t = newTrackFromDriver(mic_driver_, c, std::move(selector));
    EXPECT_TRUE(t) << t.error().message();
    return t ? std::dynamic_pointer_cast<AudioTrack>(*t) : nullptr;
  }

  // Declared before the driver pointers and therefore destroyed after them. Tracks local to a test
  // body are gone before either.
  driver::Manager manager_;
  DriverPtr camera_driver_, mic_driver_;
};

TEST_F(TrackTest, KindAndIDComeFromTheDriver) {
  auto cam = std::make_shared<FakeCamera>(std::vector{fakes::VideoSetting(640, 480)});
  std::shared_ptr<VideoTrack> v = Video(cam, fakes::VideoSetting(640, 480));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Kind(), VideoInput);
  EXPECT_EQ(v->ID(), camera_driver_->ID());
  EXPECT_EQ(camera_driver_->Status(), driver::StateRunning);
  EXPECT_EQ(cam->recorded, fakes::VideoSetting(640, 480));

  // The property list is empty, yet the track opens: making a track does not check the selected
  // setting against what the device lists.
  auto mic = std::make_shared<FakeMicrophone>(std::vector<prop::Media>{});
  std::shared_ptr<AudioTrack> a = Audio(mic, fakes::AudioSetting(48000, 20ms));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Kind(), AudioInput);
  EXPECT_EQ(a->ID(), mic_driver_->ID());

  // Close closes the driver, and consumers see its error.
  Calls ended;
  v->OnEnded(ended.Handler());
  video::ReaderPtr r = v->Broadcaster()->NewReader(false);
  EXPECT_FALSE(r->Read().err);
  EXPECT_FALSE(v->Close());
  EXPECT_EQ(camera_driver_->Status(), driver::StateClosed);
  EXPECT_EQ(r->Read().err, fakes::errFakeDeviceClosed);
  // Looked at after both the close and the failed read, and still there is just one call.
  ASSERT_EQ(ended.calls.size(), 1u);
  EXPECT_EQ(ended.calls[0].err, fakes::errFakeDeviceClosed);
}

TEST_F(TrackTest, OpenAndRecordFailuresAreReturned) {
  for (bool fail_open : {true, false}) {
    SCOPED_TRACE(fail_open ? "open fails" : "record fails");
    const Error e = NewError("device busy");
    auto cam = std::make_shared<FakeCamera>(std::vector<prop::Media>{});
    (fail_open ? cam->open_err : cam->record_err) = e;
    DriverPtr d = fakes::AddDriver(manager_, cam, {"cam", "camera", 0});
    Expected<TrackPtr> t = newTrackFromDriver(d, MediaTrackConstraints{}, nullptr);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), e);
    // When recording fails the driver has already been opened, so the failure path has to close it
    // again; otherwise the device would stay in use with no track to close it.
    EXPECT_EQ(d->Status(), driver::StateClosed);
    // A failed open must stop before recording is tried, hence 0; in the other round the one
    // attempt is what fails.
    EXPECT_EQ(cam->records, fail_open ? 0 : 1);
  }
}

// A driver with neither recorder facet, which the registry never makes.
class BareDriver final : public driver::Driver {
 public:
  std::string ID() const override { return "bare"; }
  driver::Info Info() const override { return {}; }
  driver::State Status() const override { return driver::StateClosed; }
  Error Open() override { return {}; }
  Error Close() override { return {}; }
  std::vector<prop::Media> Properties() override { return {}; }
};

TEST(TrackDeathTest, DriverWithoutARecorderStopsTheProcess) {
  // The death test makes the call in a child process and matches the text against its error
  // output, so the other tests carry on.
  EXPECT_DEATH((void)newTrackFromDriver(std::make_shared<BareDriver>(), {}, nullptr),
               "invalid driver type");
}

TEST_F(TrackTest, DeviceErrorsReachEveryConsumerAndTheHandlerOnce) {
  auto cam = std::make_shared<FakeCamera>(std::vector<prop::Media>{});
  const Error e = NewError("frame lost");
  // The read index starts at 0: the first read gives a frame, the second gives e, and later reads
  // succeed again.
  cam->fail = [e](int n) { return n == 1 ? e : Error{}; };
  std::shared_ptr<VideoTrack> v = Video(cam, fakes::VideoSetting(8, 4));
  ASSERT_NE(v, nullptr);
  Calls ended;
  v->OnEnded(ended.Handler());
  video::ReaderPtr r1 = v->Broadcaster()->NewReader(false);
  video::ReaderPtr r2 = v->Broadcaster()->NewReader(false);
  video::ImagePtr first = r1->Read().value;
  EXPECT_EQ(first, cam->Frames().at(0));
  EXPECT_EQ(r1->Read().err, e);
  // r2 is one item behind and gets the same image object that r1 got, because the broadcaster
  // keeps items for slower readers.
  EXPECT_EQ(r2->Read().value, first);
  EXPECT_EQ(r2->Read().err, e);  // the stored item: the device is not read again
  // Two consumers have met the error by now, but the device reported it once and so does the
  // handler.
  ASSERT_EQ(ended.calls.size(), 1u);
  EXPECT_EQ(ended.calls[0].err, e);
  // The track goes on after an error; the next frame is fresh.
  video::ReadResult next = r1->Read();
  EXPECT_FALSE(next.err);
  // Three device reads, of which the failed one recorded no frame.
  ASSERT_EQ(cam->Frames().size(), 2u);
  EXPECT_EQ(next.value, cam->Frames()[1]);
}

TEST_F(TrackTest, TransformsStackOutward) {
  auto cam = std::make_shared<FakeCamera>(std::vector<prop::Media>{});
  std::shared_ptr<VideoTrack> v = Video(cam, fakes::VideoSetting(10, 2));
  ASSERT_NE(v, nullptr);
  video::ReaderPtr early = v->Broadcaster()->NewReader(false);
  EXPECT_EQ(early->Read().value->Bounds().Dx(), 10);

  // Adding one and doubling do not commute, so the width reveals the order: (10 + 1) * 2 = 22,
  // while the reverse would give 10 * 2 + 1 = 21.
  auto t1 = Widen([](int w) { return w + 1; });
  auto t2 = Widen([](int w) { return w * 2; });
  v->Transform({t1});
  v->Transform({t2});
  EXPECT_EQ(early->Read().value->Bounds().Dx(), 22);  // T2(T1(device)), for readers made before
  v->Transform({t1, t2});                             // one call: the first lies innermost
  // The new pair wraps the two transforms already there: 22 + 1 = 23, then 23 * 2 = 46. With t2
  // innermost it would be 45.
  EXPECT_EQ(v->Broadcaster()->NewReader(false)->Read().value->Bounds().Dx(), 46);
  EXPECT_EQ(early->Read().value->Bounds().Dx(), 46);

  // An error that a transform makes by itself is not the device's: the handler hears nothing.
  Calls ended;
  v->OnEnded(ended.Handler());
  // Ignores the reader it is given, so the device is not read and its side of the chain sees no
  // error.
  v->Transform({[](video::ReaderPtr) {
    return video::NewReaderFunc([] { return video::ReadResult{nullptr, NoRelease, base::ErrEOF}; });
  }});
  EXPECT_EQ(early->Read().err, base::ErrEOF);
  EXPECT_TRUE(ended.calls.empty());
}

TEST_F(TrackTest, AudioIsRechunkedToTheSelectedLatency) {
  // `want` counts samples per channel, which is the latency in seconds times the rate: 0.02 *
  // 48000 = 960. The 1500ms row covers a latency above one second.
  struct Case {
    std::chrono::nanoseconds latency;
    int64_t rate;
    int64_t want;
  };
  const Case cases[] = {
      {20ms, 48000, 960},
      {21333333ns, 48000, 1023},  // 1023.99998: truncated, not rounded
      {0ns, 48000, 0},
      {1500ms, 8000, 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latency.count());
    auto mic = std::make_shared<FakeMicrophone>(std::vector<prop::Media>{}, 700);
    std::shared_ptr<AudioTrack> a = Audio(mic, fakes::AudioSetting(c.rate, c.latency));
    ASSERT_NE(a, nullptr);
    audio::ReaderPtr r = a->Broadcaster()->NewReader(false);
    // Reads several chunks, since the first alone would not show that the size holds once earlier
    // samples have been used up.
    for (int i = 0; i < 3; ++i) {
      audio::ReadResult chunk = r->Read();
      ASSERT_FALSE(chunk.err) << chunk.err.message();
      EXPECT_EQ(chunk.value->ChunkInfo().Len, c.want);
      EXPECT_EQ(chunk.value->ChunkInfo().Channels, 2);
    }
  }

  // A size that no 64-bit count holds is refused before the device records.
  auto mic = std::make_shared<FakeMicrophone>(std::vector<prop::Media>{});
  // Done by hand because the Audio helper treats a failed creation as a test failure.
  mic_driver_ = fakes::AddDriver(manager_, mic, {"mic", "microphone", 0});
  MediaTrackConstraints c;
  // A year is 31,536,000 seconds, and times 2^40 that makes about 3.5e19 samples, above the signed
  // 64-bit limit of about 9.2e18. Rate and latency each fit by themselves; only their product
  // overflows.
  c.selectedMedia = fakes::AudioSetting(int64_t{1} << 40, std::chrono::hours(24 * 365));
  Expected<TrackPtr> t = newTrackFromDriver(mic_driver_, c, nullptr);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), ::testing::HasSubstr("audio chunk size out of range"));
  EXPECT_EQ(mic->records, 0);
  EXPECT_EQ(mic_driver_->Status(), driver::StateClosed);
}

// Reads `n` bytes' worth of buffer and returns what came.
struct Got {
  size_t n;
  Error err;
  std::vector<uint8_t> bytes;
};
Got ReadInto(base::ByteReader& r, size_t size) {
  std::vector<uint8_t> buf(size);
  base::IOResult res = r.Read(buf);
  // Cuts the buffer to the delivered count, so the untouched zeros behind it cannot be mistaken
  // for data.
  buf.resize(res.n);
  return {res.n, res.err, buf};
}

TEST(EncodedReaderTest, DeliversAUnitOverAsManyReadsAsItTakes) {
  auto enc = std::make_shared<FakeEncoder>();
  // 5000 bytes do not fit one 4096-byte buffer, so the first unit needs two reads: 4096 bytes,
  // then 904.
  const std::vector<uint8_t> big = fakes::Bytes(5000), next = fakes::Bytes(10, 200);
  enc->units = {big, next};
  EncodedReaderPtr r =
      newEncodedReader(newBaseTrack(std::make_shared<StubSource>(), VideoInput, nullptr), enc);

  Got g = ReadInto(*r, 4096);
  ASSERT_FALSE(g.err);
  EXPECT_EQ(g.bytes, std::vector<uint8_t>(big.begin(), big.begin() + 4096));
  // The buffer has room for more than the remaining 904 bytes, but a read stops at the end of a
  // unit and does not fill up from the next one.
  g = ReadInto(*r, 4096);
  ASSERT_FALSE(g.err);
  EXPECT_EQ(g.bytes, std::vector<uint8_t>(big.begin() + 4096, big.end()));
  EXPECT_EQ(enc->releases, 0);  // the unit is still in use until the next one is fetched
  g = ReadInto(*r, 4);
  ASSERT_FALSE(g.err);
  EXPECT_EQ(g.bytes, std::vector<uint8_t>(next.begin(), next.begin() + 4));
  // Fetching the second unit released the first. Six of its ten bytes are still pending, so it has
  // not been released itself.
  EXPECT_EQ(enc->releases, 1);
  EXPECT_EQ(enc->reads, 2);
}

TEST(EncodedReaderTest, EmptyBuffersAndEmptyUnits) {
  auto enc = std::make_shared<FakeEncoder>();
  enc->units = {{1, 2, 3}, {}, {4, 5}};
  EncodedReaderPtr r =
      newEncodedReader(newBaseTrack(std::make_shared<StubSource>(), VideoInput, nullptr), enc);
  struct Step {
    size_t size;
    std::vector<uint8_t> want;
    int reads;  // encoder reads so far
  };
  // The steps share one reader, so each depends on the state left by those before it and their
  // order matters. A result of 0 bytes without an error is not the end of the stream.
  const Step steps[] = {
      {0, {}, 1},          // nothing pending: fetches the next unit, returns nothing
      {0, {}, 1},          // a unit is pending: an empty buffer fetches nothing
      {16, {1, 2, 3}, 1},  // the fetched unit
      {16, {}, 2},         // a unit of no bytes: 0 bytes and no error
      {16, {4, 5}, 3},
  };
  for (const Step& s : steps) {
    Got g = ReadInto(*r, s.size);
    EXPECT_FALSE(g.err);
    EXPECT_EQ(g.bytes, s.want);
    EXPECT_EQ(enc->reads, s.reads);
  }
}

TEST(EncodedReaderTest, AFailedReadClosesTheEncoderAndEndsTheTrack) {
  for (const Error& end : {base::ErrEOF, NewError("encoder broke")}) {
    SCOPED_TRACE(end.message());
    auto enc = std::make_shared<FakeEncoder>();
    enc->units = {{9, 9}};
    enc->end = end;
    baseTrackPtr track = newBaseTrack(std::make_shared<StubSource>(), VideoInput, nullptr);
    Calls ended;
    track->OnEnded(ended.Handler());
    EncodedReaderPtr r = newEncodedReader(track, enc);

    fakes::ByteSink sink;
    base::IOResult copied = base::Copy(sink, *r, 1);
    EXPECT_EQ(copied.n, 2u);
    EXPECT_EQ(copied.err, end == base::ErrEOF ? Error{} : end);  // end of stream ends a copy
    // The failed read closed the encoder by itself; nothing here has called Close on the reader.
    EXPECT_EQ(enc->closes, 1);
    EXPECT_EQ(enc->releases, 1);
    ASSERT_EQ(ended.calls.size(), 1u);
    EXPECT_EQ(ended.calls[0].err, end);

    // Later reads return the same error without touching the encoder again.
    Got g = ReadInto(*r, 8);
    EXPECT_EQ(g.n, 0u);
    EXPECT_EQ(g.err, end);
    // One encoder read for the unit and one that failed. The reader remembers that error and
    // answers from it.
    EXPECT_EQ(enc->reads, 2);
    EXPECT_EQ(enc->closes, 1);
  }
}

TEST(EncodedReaderTest, CloseClosesTheEncoder) {
  auto enc = std::make_shared<FakeEncoder>();
  enc->units = {{1, 2, 3, 4}};
  enc->close_err = NewError("flush failed");
  EncodedReaderPtr r =
      newEncodedReader(newBaseTrack(std::make_shared<StubSource>(), VideoInput, nullptr), enc);
  // Takes two of the four bytes, so that a unit is still pending when the reader is closed.
  EXPECT_EQ(ReadInto(*r, 2).bytes, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(r->Close(), enc->close_err);
  EXPECT_EQ(enc->closes, 1);
  EXPECT_EQ(enc->releases, 0);  // a pending release is not called
  Got g = ReadInto(*r, 8);
  // The two pending bytes are dropped, and the reader counts as closed even though the encoder's
  // close returned an error.
  EXPECT_EQ(g.err, base::ErrEOF);
  EXPECT_EQ(enc->reads, 1);
}

TEST_F(TrackTest, NewEncodedReaderFailures) {
  const Error boom = NewError("boom");
  struct Case {
    const char* name;
    bool selector;
    std::function<Error(int)> fail;  // of the camera
    Error build_err;
    std::string codec = "H264";
    std::string want;  // error text
  };
  // A failed detection read comes back bare as "boom", while a build failure is prefixed with the
  // codec name.
  const Case cases[] = {
      {"no selector", false, nullptr, {}, "H264", std::string(errNoCodecSelector.message())},
      {"detection read fails", true, [boom](int) { return boom; }, {}, "H264", "boom"},
      {"the encoder does not build", true, nullptr, boom, "H264", "H264: boom"},
      {"no builder for the name", true, nullptr, {}, "VP8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new camera and builder, so the checks for untouched fakes start from zero.
    auto cam = std::make_shared<FakeCamera>(std::vector<prop::Media>{});
    cam->fail = c.fail;
    auto builder = std::make_shared<FakeVideoBuilder>("H264", c.build_err);
    std::shared_ptr<VideoTrack> v =
        Video(cam, fakes::VideoSetting(64, 48),
              c.selector ? NewCodecSelector(WithVideoEncoders(builder)) : CodecSelectorPtr{});
    ASSERT_NE(v, nullptr);
    Expected<EncodedReaderPtr> r = v->NewEncodedReader(c.codec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(builder->encoders.empty());
    // Only the selector check comes before the detection read; the other cases may already have
    // used a frame to learn the picture size.
    if (!c.selector) {
      EXPECT_TRUE(cam->Frames().empty());  // nothing was read
    }
  }
}

TEST_F(TrackTest, EncoderStartsWithTheFrameItWasDetectedOn) {
  auto cam = std::make_shared<FakeCamera>(std::vector<prop::Media>{});
  auto builder = std::make_shared<FakeVideoBuilder>("H264");
  builder->prepare = [](FakeEncoder& enc, const video::ReaderPtr& r) {
    // With a source set, the fake encoder pulls a frame on each of its reads, which makes visible
    // the frames an encoder would get.
    enc.source = r;
    enc.units = {{0xAA}, {0xBB}};
  };
  std::shared_ptr<VideoTrack> v = Video(cam, fakes::VideoSetting(640, 480, "YUY2"),
                                        NewCodecSelector(WithVideoEncoders(builder)));
  ASSERT_NE(v, nullptr);
  Calls ended;
  v->OnEnded(ended.Handler());
  Expected<EncodedReaderPtr> r = v->NewEncodedReader("H264");
  ASSERT_TRUE(r) << r.error().message();

  // Only the size is expected: the "YUY2" chosen in the setting is not passed on to the builder.
  prop::Media want;
  want.Video.Width = 640;
  want.Video.Height = 480;
  EXPECT_EQ(builder->media, want);  // frame rate 0, the rest empty
  // Creating the reader took exactly one frame from the camera, the one used for detection.
  ASSERT_EQ(cam->Frames().size(), 1u);

  fakes::ByteSink sink;
  EXPECT_FALSE(base::Copy(sink, **r).err);
  EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{0xAA, 0xBB}));
  std::shared_ptr<FakeEncoder> built = builder->Encoder(0);
  ASSERT_NE(built, nullptr);
  const FakeEncoder& enc = *built;
  // One frame for each of the two units and one for the read that met the end.
  ASSERT_EQ(enc.seen.size(), 3u);
  EXPECT_EQ(enc.seen[0], cam->Frames()[0]);  // no frame lost between detection and encoding
  EXPECT_EQ(enc.seen[1], cam->Frames()[1]);
  EXPECT_EQ(enc.closes, 1);
  ASSERT_EQ(ended.calls.size(), 1u);
  EXPECT_EQ(ended.calls[0].err, base::ErrEOF);
}

TEST_F(TrackTest, AudioEncoderGetsTheChunkProperties) {
  auto mic = std::make_shared<FakeMicrophone>(std::vector<prop::Media>{});
  auto builder = std::make_shared<fakes::FakeAudioBuilder>("opus");
  // The encoder leaves the audio reader alone, so its single unit does not depend on the sound.
  builder->prepare = [](FakeEncoder& enc, const audio::ReaderPtr&) { enc.units = {{1}}; };
  std::shared_ptr<AudioTrack> a =
      Audio(mic, fakes::AudioSetting(48000, 20ms, 1), NewCodecSelector(WithAudioEncoders(builder)));
  ASSERT_NE(a, nullptr);
  Expected<EncodedReaderPtr> r = a->NewEncodedReader("opus");
  ASSERT_TRUE(r) << r.error().message();
  prop::Media want;
  want.Audio.ChannelCount = 1;
  want.Audio.SampleRate = 48000;
  want.Audio.Latency = 20ms;
  EXPECT_EQ(builder->media, want);
  EXPECT_EQ(ReadInto(**r, 4).bytes, std::vector<uint8_t>{1});

  EXPECT_EQ(a->NewEncodedReader("PCMU").error().message(), "");
  EXPECT_FALSE(a->Close());
  // A known codec still needs a chunk for detection, so after Close the device's error comes back.
  EXPECT_EQ(a->NewEncodedReader("opus").error(), fakes::errFakeDeviceClosed);
}

TEST_F(TrackTest, ConsumersOnSeveralThreadsEndTheTrackOnce) {
  auto cam = std::make_shared<FakeCamera>(std::vector<prop::Media>{});
  // Indexes 0 to 39 succeed, which gives 40 frames. From then on the camera keeps failing, so a
  // consumer that reads late also meets the end.
  cam->fail = [](int n) { return n >= 40 ? base::ErrEOF : Error{}; };
  auto builder = std::make_shared<FakeVideoBuilder>("H264");
  builder->prepare = [](FakeEncoder& enc, const video::ReaderPtr& r) {
    enc.source = r;
    // 100 units are more than the 40 frames can use up, so the camera ends each stream, not an
    // encoder running dry.
    for (int i = 0; i < 100; ++i) enc.units.push_back(fakes::Bytes(3, static_cast<uint8_t>(i)));
  };
  std::shared_ptr<VideoTrack> v =
      Video(cam, fakes::VideoSetting(16, 8), NewCodecSelector(WithVideoEncoders(builder)));
  ASSERT_NE(v, nullptr);
  // Atomic because the handler runs on whichever copying thread reports the end first.
  std::atomic<int> runs{0};
  v->OnEnded([&](Error e) {
    ++runs;
    EXPECT_EQ(e, base::ErrEOF);
  });
  std::vector<EncodedReaderPtr> readers;
  for (int i = 0; i < 3; ++i) {
    Expected<EncodedReaderPtr> r = v->NewEncodedReader("H264");
    ASSERT_TRUE(r) << r.error().message();
    readers.push_back(*r);
  }
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later, so each thread can write its own slot
  // without a lock.
  std::vector<size_t> copied(readers.size());
  for (size_t i = 0; i < readers.size(); ++i) {
    // The index is copied because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      fakes::ByteSink sink;
      base::IOResult res = base::Copy(sink, *readers[i], 2);
      EXPECT_FALSE(res.err) << res.err.message();
      copied[i] = res.n;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  // Every consumer got a unit for each frame it read; no frame is read twice from the device.
  EXPECT_EQ(cam->Frames().size(), 40u);
  // How the frames fall to the consumers depends on scheduling, so no exact count can be expected.
  for (size_t n : copied) EXPECT_GT(n, 0u);
}

// The recorder's road: a camera, the x264 encoder, a stop transform, and a copy until the end of
// the stream.
TEST_F(TrackTest, EncodesH264UntilAStopTransformEndsTheStream) {
  auto params = std::make_shared<x264::Params>();
  params->BitRate = 300'000;
  params->KeyFrameInterval = 10;
  auto cam = std::make_shared<FakeCamera>(std::vector<prop::Media>{});
  std::shared_ptr<VideoTrack> v =
      Video(cam, fakes::VideoSetting(160, 120), NewCodecSelector(WithVideoEncoders(params)));
  ASSERT_NE(v, nullptr);
  // Held through a shared pointer because the closures are copied, which an atomic cannot be, and
  // all copies must count together.
  auto frames = std::make_shared<std::atomic<int>>(0);
  v->Transform({[frames](video::ReaderPtr r) {
    return video::NewReaderFunc([r, frames] {
      // The counter rises before the test, so calls 1 to 25 reach the camera and the 26th ends the
      // stream without a device read. The detection frame is one of the 25.
      if (++*frames > 25) return video::ReadResult{nullptr, NoRelease, base::ErrEOF};
      return r->Read();
    });
  }});
  Calls ended;
  v->OnEnded(ended.Handler());

  Expected<EncodedReaderPtr> r = v->NewEncodedReader("H264");
  ASSERT_TRUE(r) << r.error().message();
  fakes::ByteSink sink;
  base::IOResult copied = base::Copy(sink, **r);
  EXPECT_FALSE(copied.err) << copied.err.message();
  ASSERT_GT(sink.bytes.size(), 4u);
  // The stream is in H.264 byte-stream form and opens with a four-byte start code.
  EXPECT_EQ(std::vector<uint8_t>(sink.bytes.begin(), sink.bytes.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 1}));
  // Parameter sets and a key frame are in the stream.
  bool sps = false, idr = false;
  // Looking for the three-byte start code also finds the four-byte one, which contains it one byte
  // further on. The loop bound keeps the header byte at i + 3 inside the buffer.
  for (size_t i = 0; i + 3 < sink.bytes.size(); ++i) {
    if (sink.bytes[i] == 0 && sink.bytes[i + 1] == 0 && sink.bytes[i + 2] == 1) {
      // The low five bits of the header byte are the unit type: 0x67 & 0x1F = 7 is a sequence
      // parameter set, 0x65 & 0x1F = 5 an IDR slice.
      sps |= (sink.bytes[i + 3] & 0x1F) == 7;
      idr |= (sink.bytes[i + 3] & 0x1F) == 5;
    }
  }
  EXPECT_TRUE(sps);
  EXPECT_TRUE(idr);
  ASSERT_EQ(ended.calls.size(), 1u);
  // A transform's own end stays unheard by a raw reader's track, but here the encoded reader fails
  // on it and reports it to the track.
  EXPECT_EQ(ended.calls[0].err, base::ErrEOF);
  // The camera itself has not failed and is still open, so closing the track after its end is both
  // needed and free of errors.
  EXPECT_FALSE(v->Close());
}

}  // namespace
}  // namespace lumora
