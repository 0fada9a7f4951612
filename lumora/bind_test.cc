/*
 * Drives real tracks with a fake device and fake encoders, and checks what arrives at an in-memory
 * connection or an RTP reader. A frame goes from Device through the track's reader into Encoder,
 * which turns it into a numbered unit; the feeding thread started by Bind writes that unit out, so
 * lost, repeated or reordered units show up as wrong numbers. EncoderStats outlives its encoder
 * and carries the counts the tests compare. Feeding threads are detached, so a test ends the
 * device and waits for the encoders to close before its objects go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lumora/base/queue.h"
#include "lumora/codec.h"
#include "lumora/pkg/codec/codec.h"
#include "lumora/pkg/image/ycbcr.h"
#include "lumora/pkg/io/reader.h"
#include "lumora/pkg/wave/audio.h"
#include "lumora/rtp/payloader.h"
#include "lumora/rtpreader.h"
#include "lumora/track.h"
#include "lumora/webrtc/memory.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using webrtc::MemoryPeerConnection;
using webrtc::MemoryTrack;

constexpr auto kWait = 10s;  // only reached when something is broken

// A device that delivers a frame every millisecond until it is told to end.
struct Device final : Source {
  // Closing a track reaches this method, and the message then comes back as the error of the next
  // frame read. A stream that has already ended keeps its earlier error.
  Error Close() override {
    End(NewError("device closed"));
    return {};
  }
  std::string ID() const override { return "device-1"; }

  // The first error wins: after End(io::ErrEOF), the fixture's later "test over" changes nothing.
  // Nobody is woken; a reader notices at its next check, about a millisecond later.
  void End(Error err) {
    std::lock_guard lock(mu);
    if (!end) end = std::move(err);
  }
  // The error that ends the stream, once set.
  Error Ended() {
    std::lock_guard lock(mu);
    return end;
  }

  // The reader keeps a bare pointer to the device, so the device must outlive every read.
  video::ReaderPtr Video() {
    return video::NewReaderFunc([this]() -> video::ReadResult {
      std::this_thread::sleep_for(1ms);
      // Checked after the sleep, so an end that comes during the sleep already fails this read
      // instead of the next one.
      if (Error err = Ended()) return {nullptr, NoRelease, err};
      return {image::NewYCbCr(image::Rect(0, 0, 8, 6), image::YCbCrSubsampleRatio::k420),
              NoRelease,
              {}};
    });
  }
  // Chunks of 480 stereo samples at 48 kHz: 10 ms each.
  audio::ReaderPtr Audio() {
    return audio::NewReaderFunc([this]() -> audio::ReadResult {
      std::this_thread::sleep_for(1ms);
      if (Error err = Ended()) return {nullptr, NoRelease, err};
      auto chunk = std::make_shared<wave::Int16Interleaved>();
      chunk->Size = {480, 2, 48000};
      // Interleaved storage holds one value per channel: 480 samples times 2 channels is 960.
      chunk->Data.assign(960, 0);
      return {chunk, NoRelease, {}};
    });
  }

  std::mutex mu;
  Error end;
};

// An encoder whose units number the frames it read: unit i is the 4 bytes of i. With a gate, each
// read waits for the gate's item after reading its frame, and fails with the item when it is an
// error. Thread-safe counters; a unit's release counts once.
// What a test observes of one encoder. The encoder and its builder share it, so the builder
// keeps no encoder alive: an encoder holds the track's broadcaster reader, and the track holds
// the builder through its selector.
class EncoderStats {
 public:
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  // Waits on a count that never goes down, so a close that happened before the call is seen at
  // once. Returns false after kWait, which lets a test fail instead of hanging.
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return closes_ > 0; });
  }
  // Waits until the encoder has come to the gate `n` times: from then on its read takes the
  // gate's next item, whatever else the caller of the read was asked meanwhile.
  bool WaitAtGate(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return atGate_ >= n; });
  }
  // Counts only reads that delivered a unit; a read that failed on its frame or at the gate is not
  // included.
  uint32_t units() const { return reads_.load(); }
  uint32_t keyFrames() const { return keyFrames_.load(); }
  // The number of units read before the first key-frame request.
  uint32_t firstKeyFrameAt() const { return firstKeyFrameAt_.load(); }
  uint32_t releases() const { return releases_.load(); }
  std::vector<int64_t> bitRates() {
    std::lock_guard lock(mu_);
    return bitRates_;
  }

 private:
  friend class Encoder;
  // Guards closes_, atGate_ and bitRates_, and pairs with changed_ for the two waits. The counters
  // declared last are atomic and are read without it.
  std::mutex mu_;
  std::condition_variable changed_;
  int closes_ = 0;
  int atGate_ = 0;
  std::vector<int64_t> bitRates_;
  // firstKeyFrameAt_ starts at UINT32_MAX, meaning no request yet, so a test for an upper bound
  // also fails when no request ever came.
  std::atomic<uint32_t> reads_{0}, releases_{0}, keyFrames_{0}, firstKeyFrameAt_{UINT32_MAX};
};

// An encoder whose units number the frames it read: unit i is the 4 bytes of i. With a gate, each
// read waits for the gate's item after reading its frame, and fails with the item when it is an
// error. Thread-safe counters; a unit's release counts once.
class Encoder final : public codec::ReadCloser {
 public:
  using Gate = base::Queue<Error>;
  // A null gate lets the encoder run as fast as its frames come.
  Encoder(std::function<Error()> readFrame, std::shared_ptr<Gate> gate)
      : readFrame_(std::move(readFrame)), gate_(std::move(gate)) {}

  // Counts every call rather than setting a flag, so tests can tell one close from two. It does
  // not interrupt a read that is waiting at the gate.
  Error Close() override {
    std::lock_guard lock(stats_->mu_);
    ++stats_->closes_;
    stats_->changed_.notify_all();
    return {};
  }
  Error ForceKeyFrame() override {
    uint32_t none = UINT32_MAX;
    // The exchange succeeds only while the field still holds UINT32_MAX, so later requests leave
    // the first value alone. A first request after 3 delivered units stores 3.
    stats_->firstKeyFrameAt_.compare_exchange_strong(none, stats_->reads_.load());
    stats_->keyFrames_.fetch_add(1);
    return {};
  }
  Error SetBitRate(int64_t bitRate) override {
    std::lock_guard lock(stats_->mu_);
    stats_->bitRates_.push_back(bitRate);
    return {};
  }
  // The order is frame, gate, number. A failure at either of the first two steps returns before
  // the counter moves, so unit numbers have no gaps and units() equals the number of units handed
  // out.
  codec::ReadResult Read() override {
    if (Error err = readFrame_()) return {{}, NoRelease, err};
    if (gate_) {
      {
        // The lock ends with this block, before the blocking Receive; holding it there would also
        // block WaitAtGate and the other locked accessors.
        std::lock_guard lock(stats_->mu_);
        ++stats_->atGate_;
        stats_->changed_.notify_all();
      }
      std::optional<Error> item = gate_->Receive();
      if (!item) return {{}, NoRelease, NewError("gate closed")};
      // An item holding an error becomes the result of this read; an empty Error lets the frame
      // through.
      if (*item) return {{}, NoRelease, *item};
    }
    const uint32_t i = stats_->reads_.fetch_add(1);
    std::vector<uint8_t> unit(4);
    // Lowest byte first: unit 258 becomes the bytes 2, 1, 0, 0. UnitNumber reverses this.
    for (int b = 0; b < 4; ++b) unit[b] = static_cast<uint8_t>(i >> (8 * b));
    // Copies of the release function share this flag, so a second call through any copy adds
    // nothing. The function holds the stats rather than the encoder, and so stays valid after the
    // encoder is gone.
    auto released = std::make_shared<std::atomic<bool>>(false);
    return {std::move(unit),
            [stats = stats_, released] {
              if (!released->exchange(true)) stats->releases_.fetch_add(1);
            },
            {}};
  }

  const std::shared_ptr<EncoderStats>& stats() const { return stats_; }

 private:
  std::function<Error()> readFrame_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<EncoderStats> stats_ = std::make_shared<EncoderStats>();
};

// A payload that is not 4 bytes long gives UINT32_MAX, which matches none of the small indexes the
// tests compare it with.
uint32_t UnitNumber(const std::vector<uint8_t>& d) {
  return d.size() == 4
             ? uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24
             : UINT32_MAX;
}

// Builds `Encoder`s for codec `name` over the track's reader (payload type 102, 90 kHz for
// video and 48 kHz for audio) and keeps what tests observe of them.
template <typename Base, typename ReaderPtr>
class Builder : public Base {
 public:
  explicit Builder(std::string name) : name_(std::move(name)) {}
  codec::RTPCodecPtr RTPCodec() const override {
    // The base class alone decides the media kind, and with it the clock rate and channel count,
    // so one template serves both audio and video.
    const bool video = std::is_same_v<Base, codec::VideoEncoderBuilder>;
    webrtc::RTPCodecPtr rec =
        webrtc::NewRTPCodec(video ? webrtc::RTPCodecTypeVideo : webrtc::RTPCodecTypeAudio, name_,
                            video ? 90000 : 48000, video ? 0 : 2, "", 102, payloader);
    return std::make_shared<const codec::RTPCodec>(*rec);
  }
  // Shared by both build overrides. It is const as they are, which is why the records it writes
  // are mutable; the lock lets a test read them while a track builds.
  Expected<codec::ReadCloserPtr> Build(ReaderPtr r, const prop::Media& m) const {
    std::lock_guard lock(mu_);
    media_ = m;
    auto enc = std::make_shared<Encoder>(
        [r] {
          auto f = r->Read();
          // The picture or sound itself is never used, so the frame is given back as soon as it is
          // read, also when the read failed.
          f.release();
          return f.err;
        },
        gate);
    built_.push_back(enc->stats());
    return codec::ReadCloserPtr(enc);
  }
  // Indexes follow build order across all tracks that share this builder. Returns null for an
  // encoder not built yet.
  std::shared_ptr<EncoderStats> Built(size_t i) const {
    std::lock_guard lock(mu_);
    return i < built_.size() ? built_[i] : nullptr;
  }
  size_t Builds() const {
    std::lock_guard lock(mu_);
    return built_.size();
  }
  prop::Media Media() const {
    std::lock_guard lock(mu_);
    return media_;
  }

  std::shared_ptr<Encoder::Gate> gate;  // set before building to gate the encoders' reads
  rtp::PayloaderPtr payloader;          // of the descriptor; none by default

 private:
  std::string name_;
  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<EncoderStats>> built_;
  mutable prop::Media media_;
};

// Only the name and reader type of the virtual build method differ between the two kinds, so these
// structs just forward to Build.
struct VideoBuilder final : Builder<codec::VideoEncoderBuilder, video::ReaderPtr> {
  using Builder::Builder;
  Expected<codec::ReadCloserPtr> BuildVideoEncoder(video::ReaderPtr r,
                                                   const prop::Media& m) const override {
    return Build(std::move(r), m);
  }
};
struct AudioBuilder final : Builder<codec::AudioEncoderBuilder, audio::ReaderPtr> {
  using Builder::Builder;
  Expected<codec::ReadCloserPtr> BuildAudioEncoder(audio::ReaderPtr r,
                                                   const prop::Media& m) const override {
    return Build(std::move(r), m);
  }
};

// Uses payload type 96 where Builder uses 102, so a test can see which description reached the
// bound track. Clock rate and channels are the same for both kinds.
webrtc::RTPCodecPtr PCCodec(webrtc::RTPCodecType type, std::string name) {
  return webrtc::NewRTPCodec(type, std::move(name), 90000, 0, "", 96, nullptr);
}

// Every end-handler call, thread-safe.
struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> errs;
  // The handler points back to this object, so the object must outlive any thread that can still
  // report an error.
  EndedHandler Handler() {
    return [this](Error e) {
      std::lock_guard lock(mu);
      errs.push_back(e);
      cv.notify_all();
    };
  }
  // Returns a copy of what has arrived, which is empty after a timeout; callers check the size
  // before they index it.
  std::vector<Error> Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kWait, [&] { return !errs.empty(); });
    return errs;
  }
};

class BindTest : public ::testing::Test {
 protected:
  // The codec order is part of the test: VP8 has no encoder in the selector and the first H264
  // entry is audio, so a bind succeeds only by matching both kind and name at the third entry.
  BindTest()
      : builder(std::make_shared<VideoBuilder>("H264")),
        pc(std::make_shared<MemoryPeerConnection>(std::vector<webrtc::RTPCodecPtr>{
            PCCodec(webrtc::RTPCodecTypeVideo, "VP8"), PCCodec(webrtc::RTPCodecTypeAudio, "H264"),
            PCCodec(webrtc::RTPCodecTypeVideo, "H264")})) {}
  ~BindTest() override {
    // No feeding task may outlive the test.
    device->End(NewError("test over"));
    // Ending the device makes each running encoder's next read fail, after which its feeding
    // thread closes it. The wait must stay in the destructor body, while the device, builder and
    // handler still exist.
    for (size_t i = 0; i < builder->Builds(); ++i) EXPECT_TRUE(builder->Built(i)->WaitClosed());
  }

  // Tracks made here share one device and one builder, so ending the device ends them all. The
  // handler is installed before any Bind so that an early error is not missed.
  std::shared_ptr<VideoTrack> NewTrack() {
    auto t = newVideoTrackFromReader(device, device->Video(),
                                     NewCodecSelector(WithVideoEncoders(builder)));
    t->OnEnded(ended.Handler());
    return t;
  }

  std::shared_ptr<Device> device = std::make_shared<Device>();
  std::shared_ptr<VideoBuilder> builder;
  std::shared_ptr<MemoryPeerConnection> pc;
  Ended ended;
};

TEST_F(BindTest, BindFeedsEveryFrameOnceUntilUnbind) {
  auto track = NewTrack();
  Expected<webrtc::TrackPtr> bound = track->Bind(pc);
  ASSERT_TRUE(bound) << bound.error().message();
  ASSERT_EQ(pc->Tracks().size(), 1u);
  std::shared_ptr<MemoryTrack> out = pc->Tracks()[0];
  EXPECT_EQ(*bound, out);
  // The payload type comes from the encoder's codec, 102, and not from the connection's entry, 96.
  EXPECT_EQ(out->PayloadType, 102);
  EXPECT_EQ(out->ID, "device-1");
  EXPECT_EQ(out->Label, "video/H264") << "the first registered video codec that builds";
  EXPECT_EQ(builder->Media().Video.Width, 8);

  ASSERT_TRUE(out->WaitForSamples(5, kWait));
  std::shared_ptr<EncoderStats> enc = builder->Built(0);
  EXPECT_EQ(enc->closes(), 0);
  EXPECT_FALSE(track->Unbind(pc));
  // Unbind returns once the task has finished: nothing is written after it.
  EXPECT_EQ(enc->closes(), 1);
  const std::vector<webrtc::Sample> samples = out->Samples();
  EXPECT_EQ(out->Writes(), samples.size());
  // The feeding loop looks for a stop request only before a read, so a unit that was read is also
  // written and released before the loop ends.
  EXPECT_EQ(enc->units(), samples.size());
  EXPECT_EQ(enc->releases(), samples.size()) << "every frame released after its write";
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(UnitNumber(samples[i].Data), i);
  // Long enough for the device to make several more frames, so a thread still running would add
  // writes.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(out->Writes(), samples.size());

  EXPECT_EQ(track->Unbind(pc), errNotFoundPeerConnection) << "a second unbind";
  EXPECT_TRUE(ended.errs.empty()) << "unbinding is not an error of the track";
}

TEST_F(BindTest, AKeyFrameRequestOfTheReceiverReachesTheEncoderOnce) {
  auto track = NewTrack();
  ASSERT_TRUE(track->Bind(pc));
  std::shared_ptr<MemoryTrack> out = pc->Tracks()[0];
  ASSERT_TRUE(out->WaitForSamples(3, kWait));
  std::shared_ptr<EncoderStats> enc = builder->Built(0);
  EXPECT_EQ(enc->keyFrames(), 0u);
  const size_t written = out->Samples().size();
  out->RequestKeyFrame();
  // The further writes give the loop more passes after the request; a request passed on twice
  // would raise the count to 2.
  ASSERT_TRUE(out->WaitForSamples(written + 3, kWait));
  EXPECT_EQ(enc->keyFrames(), 1u);
  // Asked before the read after the write that was running when the request came.
  EXPECT_LE(enc->firstKeyFrameAt(), written + 1);
  EXPECT_FALSE(track->Unbind(pc));
}

TEST_F(BindTest, ABitRateRequestOfTheReceiverReachesTheEncoderOnce) {
  auto track = NewTrack();
  ASSERT_TRUE(track->Bind(pc));
  std::shared_ptr<MemoryTrack> out = pc->Tracks()[0];
  ASSERT_TRUE(out->WaitForSamples(2, kWait));
  std::shared_ptr<EncoderStats> enc = builder->Built(0);
  EXPECT_TRUE(enc->bitRates().empty());
  out->RequestBitRate(300'000);
  // Counted after the request. With 2 written, the third write may already be under way, but the
  // fourth and fifth come from passes that began later and so had to take the request.
  const size_t written = out->Samples().size();
  ASSERT_TRUE(out->WaitForSamples(written + 3, kWait));
  EXPECT_EQ(enc->bitRates(), std::vector<int64_t>{300'000});
  EXPECT_FALSE(track->Unbind(pc));
}

TEST_F(BindTest, UnbindOfAConnectionNeverBound) {
  auto track = NewTrack();
  Error err = track->Unbind(pc);
  EXPECT_EQ(err, errNotFoundPeerConnection);
  EXPECT_EQ(err.message(), "failed to find given peer connection");
}

// Bindings are keyed by connection, so the second Bind replaces the first one's entry and Unbind
// can reach only the second. The first thread goes on with nothing left to stop it by request.
TEST_F(BindTest, TwoBindsToOneConnectionUnbindStopsTheSecond) {
  auto track = NewTrack();
  ASSERT_TRUE(track->Bind(pc));
  ASSERT_TRUE(track->Bind(pc));
  ASSERT_EQ(pc->Tracks().size(), 2u);
  std::shared_ptr<MemoryTrack> first = pc->Tracks()[0], second = pc->Tracks()[1];
  EXPECT_NE(first->SSRC, second->SSRC);
  ASSERT_TRUE(second->WaitForSamples(2, kWait));

  EXPECT_FALSE(track->Unbind(pc));
  // Encoder 1 belongs to the second bind. Its close count is already final, because Unbind waited
  // for that thread.
  EXPECT_EQ(builder->Built(1)->closes(), 1);
  EXPECT_EQ(builder->Built(0)->closes(), 0);
  const size_t n = first->Samples().size();
  EXPECT_TRUE(first->WaitForSamples(n + 3, kWait)) << "the first task runs on";
  EXPECT_EQ(track->Unbind(pc), errNotFoundPeerConnection);

  // Only an error ends the first task: closing the track does.
  EXPECT_FALSE(track->Close());
  EXPECT_TRUE(builder->Built(0)->WaitClosed());
  std::vector<Error> errs = ended.Wait();
  // One error, not two: the second binding ended by request and reported nothing.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message(), "device closed");
}

TEST_F(BindTest, EndOfStreamWhileBoundEndsTheTrackAndUnbindStillSucceeds) {
  auto track = NewTrack();
  ASSERT_TRUE(track->Bind(pc));
  ASSERT_TRUE(pc->Tracks()[0]->WaitForSamples(2, kWait));
  // The failed frame read travels through the encoder to the feeding thread, which closes the
  // encoder and its stop queue before it reports the error to the track.
  device->End(io::ErrEOF);
  std::vector<Error> errs = ended.Wait();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], io::ErrEOF);
  EXPECT_TRUE(builder->Built(0)->WaitClosed());
  // The task has ended by itself; its entry is still there and goes without waiting.
  EXPECT_FALSE(track->Unbind(pc));
  EXPECT_EQ(track->Unbind(pc), errNotFoundPeerConnection);
  // Closing the encoder is the feeding thread's job alone, so the unbind after its end adds no
  // second close.
  EXPECT_EQ(builder->Built(0)->closes(), 1);
}

TEST_F(BindTest, AFailedWriteEndsTheTaskAndReleasesTheFrame) {
  auto track = NewTrack();
  ASSERT_TRUE(track->Bind(pc));
  std::shared_ptr<MemoryTrack> out = pc->Tracks()[0];
  ASSERT_TRUE(out->WaitForSamples(1, kWait));
  out->FailWrites(NewError("transport closed"));
  std::vector<Error> errs = ended.Wait();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message(), "transport closed");
  std::shared_ptr<EncoderStats> enc = builder->Built(0);
  // The encoder closes after the last unit is released, so once this wait succeeds the counts
  // below no longer change.
  EXPECT_TRUE(enc->WaitClosed());
  EXPECT_EQ(enc->releases(), enc->units());
  // The write that failed is counted too, so writes and units still match.
  EXPECT_EQ(out->Writes(), enc->units());
}

TEST_F(BindTest, AnErrorWhileUnbindWaitsDoesNotDeadlock) {
  // Must be set before Bind, because the encoder copies the gate when it is built.
  builder->gate = std::make_shared<Encoder::Gate>(0);
  auto track = NewTrack();
  ASSERT_TRUE(track->Bind(pc));
  ASSERT_TRUE(builder->gate->Send(Error()));  // one frame through
  ASSERT_TRUE(pc->Tracks()[0]->WaitForSamples(1, kWait));
  // Until the task is in its next encoder read, it could take the unbind request first, and then
  // no read would take the gate's error.
  ASSERT_TRUE(builder->Built(0)->WaitAtGate(2));

  // The task now waits in its next encoder read; Unbind waits for that read to end.
  auto unbound = std::make_shared<std::promise<Error>>();
  std::future<Error> result = unbound->get_future();
  std::thread([&track, unbound, this] { unbound->set_value(track->Unbind(pc)); }).detach();
  // Gives Unbind time to remove the entry and start waiting, so that the error arrives while it
  // waits.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(builder->gate->Send(NewError("encoder failed")));
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready) << "deadlock";
  // Unbind succeeds although the encoder failed: the thread's closed stop queue releases it, and
  // the error goes to the end handler instead.
  EXPECT_FALSE(result.get());
  std::vector<Error> errs = ended.Wait();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message(), "encoder failed");
  EXPECT_EQ(track->Unbind(pc), errNotFoundPeerConnection);
}

TEST_F(BindTest, AnEndHandlerMayUnbind) {
  auto track = NewTrack();
  auto unbound = std::make_shared<std::promise<Error>>();
  std::future<Error> result = unbound->get_future();
  // The handler runs on a thread that Unbind must not wait for, so Unbind only closes the stop
  // queue and returns. The promise can be set once, so a second call of the handler would throw.
  track->OnEnded([&track, unbound, this](Error) { unbound->set_value(track->Unbind(pc)); });
  ASSERT_TRUE(track->Bind(pc));
  ASSERT_TRUE(pc->Tracks()[0]->WaitForSamples(1, kWait));
  device->End(io::ErrEOF);
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready) << "Unbind in the handler hangs";
  EXPECT_FALSE(result.get());
}

// A connection whose track unbinds the connection from inside its third write.
struct SelfUnbindingPC final : webrtc::PeerConnection,
                               std::enable_shared_from_this<SelfUnbindingPC> {
  struct Out final : webrtc::Track {
    // A plain pointer, because the connection already owns this track; a shared one would keep
    // both alive. NewTrack sets it before the feeding thread can write.
    SelfUnbindingPC* pc;
    std::atomic<int> writes{0};
    Error WriteSample(webrtc::Sample) override {
      // Runs on the binding's own thread. Only the third write matches, so the promise is set
      // once. The connection is passed as a shared pointer because that is the key under which it
      // was bound.
      if (++writes == 3) pc->unbound.set_value(pc->track->Unbind(pc->shared_from_this()));
      return {};
    }
  };
  std::vector<webrtc::RTPCodecPtr> GetRegisteredRTPCodecs(webrtc::RTPCodecType) override {
    return {PCCodec(webrtc::RTPCodecTypeVideo, "H264")};
  }
  Expected<webrtc::TrackPtr> NewTrack(uint8_t, uint32_t, std::string, std::string) override {
    out->pc = this;
    return webrtc::TrackPtr(out);
  }
  std::shared_ptr<Out> out = std::make_shared<Out>();
  std::shared_ptr<VideoTrack> track;
  std::promise<Error> unbound;
};

TEST_F(BindTest, UnbindFromInsideAWriteStopsTheBindingWithoutWaitingForItself) {
  auto self = std::make_shared<SelfUnbindingPC>();
  // Stored before Bind, since the write that unbinds reaches the track through the connection.
  self->track = NewTrack();
  std::future<Error> result = self->unbound.get_future();
  ASSERT_TRUE(self->track->Bind(self));
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready) << "Unbind in WriteSample hangs";
  EXPECT_FALSE(result.get());
  // Unbind only asked for the stop, so the close may come after the result and has to be waited
  // for.
  EXPECT_TRUE(builder->Built(0)->WaitClosed());
  // When the third write returns, the next pass finds the stop queue closed and leaves before
  // reading another unit.
  EXPECT_EQ(self->out->writes.load(), 3) << "the binding stops at its next pass";
  EXPECT_EQ(self->track->Unbind(self), errNotFoundPeerConnection);
  self->track.reset();  // the connection and the track refer to each other
}

// The blocks share the builder and device, so their order matters: the build count goes from 0 to
// 1 and stays there, and the last block ends the device for good.
TEST_F(BindTest, FailuresBeforeTheTaskStartsLeaveNothingRunning) {
  {
    SCOPED_TRACE("no codec the selector serves");
    auto vp8Only = std::make_shared<MemoryPeerConnection>(
        std::vector<webrtc::RTPCodecPtr>{PCCodec(webrtc::RTPCodecTypeVideo, "VP8")});
    Expected<webrtc::TrackPtr> bound = NewTrack()->Bind(vp8Only);
    EXPECT_FALSE(bound);
    EXPECT_TRUE(vp8Only->Tracks().empty());
    EXPECT_EQ(builder->Builds(), 0u);
  }
  {
    SCOPED_TRACE("NewTrack fails");
    pc->FailNewTrack(NewError("no transceiver"));
    auto track = NewTrack();
    Expected<webrtc::TrackPtr> bound = track->Bind(pc);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().message(), "no transceiver");
    ASSERT_EQ(builder->Builds(), 1u);
    EXPECT_EQ(builder->Built(0)->closes(), 1) << "the unused encoder is closed";
    // The failed Bind stored no entry, so there is nothing to unbind.
    EXPECT_EQ(track->Unbind(pc), errNotFoundPeerConnection);
  }
  {
    SCOPED_TRACE("no selector");
    auto bare = newVideoTrackFromReader(device, device->Video(), nullptr);
    Expected<webrtc::TrackPtr> bound = bare->Bind(pc);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), errNoCodecSelector);
  }
  {
    SCOPED_TRACE("the device has ended");
    // Clears the failure set earlier, so the error seen below can come only from the device.
    pc->FailNewTrack({});
    device->End(io::ErrEOF);
    Expected<webrtc::TrackPtr> bound = NewTrack()->Bind(pc);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), io::ErrEOF);
    // Bind reads the stream's properties before it selects a codec, so an ended device fails it
    // before an encoder is built.
    EXPECT_EQ(builder->Builds(), 1u);
  }
}

// Each unit whole as one payload.
struct WholePayloader final : rtp::Payloader {
  // Ignores the size limit, so one unit gives one packet and its number can be read straight from
  // the payload. An empty unit gives no packet.
  std::vector<std::vector<uint8_t>> Payload(int, std::span<const uint8_t> p) override {
    if (p.empty()) return {};
    return {std::vector<uint8_t>(p.begin(), p.end())};
  }
};

TEST(TrackRTPReaderTest, AudioFramesAdvanceTheTimestampByOneChunk) {
  auto device = std::make_shared<Device>();
  auto builder = std::make_shared<AudioBuilder>("opus");
  builder->payloader = std::make_shared<WholePayloader>();
  auto track = newAudioTrackFromReader(device, device->Audio(),
                                       NewCodecSelector(WithAudioEncoders(builder)));
  Expected<RTPReadCloserPtr> r = track->NewRTPReader("opus", 1200);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<rtp::Packet> got;
  for (int i = 0; i < 3; ++i) {
    RTPReadResult packets = (*r)->Read();
    ASSERT_FALSE(packets.err);
    ASSERT_EQ(packets.value.size(), 1u);
    got.push_back(packets.value[0]);
  }
  // Compares neighbours only, so the test does not depend on the first timestamp or sequence
  // number. Unsigned subtraction and the 16-bit cast keep both checks right across a wrap, such as
  // 65535 to 0.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Timestamp - got[i - 1].Timestamp, 480u) << "10 ms at 48 kHz";
    EXPECT_EQ(got[i].SequenceNumber, static_cast<uint16_t>(got[i - 1].SequenceNumber + 1));
    EXPECT_EQ(UnitNumber(got[i].Payload), i);
  }
  // Each Read has released its unit by the time it returns, so three reads give three releases
  // with no further call.
  EXPECT_EQ(builder->Built(0)->releases(), 3u);
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ(builder->Built(0)->closes(), 1);
  device->End(NewError("test over"));
}

TEST(TrackRTPReaderTest, RefusedWithoutAPayloaderOrASelector) {
  auto device = std::make_shared<Device>();
  // The payloader stays null here, and the refusal comes only after an encoder was built, which is
  // why its close is checked.
  auto builder = std::make_shared<VideoBuilder>("H264");
  auto track = newVideoTrackFromReader(device, device->Video(),
                                       NewCodecSelector(WithVideoEncoders(builder)));
  Expected<RTPReadCloserPtr> r = track->NewRTPReader("H264", 1200);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codec H264 has no RTP payloader");
  EXPECT_EQ(builder->Built(0)->closes(), 1) << "the encoder built for it is closed";
  auto bare = newVideoTrackFromReader(device, device->Video(), nullptr);
  EXPECT_EQ(bare->NewRTPReader("H264", 1200).error(), errNoCodecSelector);
  device->End(NewError("test over"));
}

TEST(AudioBindTest, SamplesCountOneChunkEach) {
  auto device = std::make_shared<Device>();
  auto builder = std::make_shared<AudioBuilder>("opus");
  auto pc = std::make_shared<MemoryPeerConnection>(std::vector<webrtc::RTPCodecPtr>{
      PCCodec(webrtc::RTPCodecTypeVideo, "opus"), PCCodec(webrtc::RTPCodecTypeAudio, "opus")});
  auto track = newAudioTrackFromReader(device, device->Audio(),
                                       NewCodecSelector(WithAudioEncoders(builder)));
  Expected<webrtc::TrackPtr> bound = track->Bind(pc);
  ASSERT_TRUE(bound) << bound.error().message();
  std::shared_ptr<MemoryTrack> out = pc->Tracks().at(0);
  EXPECT_EQ(out->Label, "audio/opus");
  ASSERT_TRUE(out->WaitForSamples(3, kWait));
  EXPECT_FALSE(track->Unbind(pc));
  // The count follows the encoder's clock and the chunk length: 48000 times 0.010 s is 480. The
  // connection's 90000 would give 900, and the device's real pace of about 1 ms plays no part.
  for (const webrtc::Sample& s : out->Samples()) EXPECT_EQ(s.Samples, 480u) << "10 ms at 48 kHz";
  EXPECT_EQ(builder->Built(0)->closes(), 1);
  EXPECT_EQ(track->Unbind(pc), errNotFoundPeerConnection);
  device->End(NewError("test over"));
}

}  // namespace
}  // namespace lumora
