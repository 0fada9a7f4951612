/*
 * Runs one recording: a background thread pulls periods of raw samples from a source into a
 * bounded queue, and a reader on the consumer's side decodes them into chunks stamped with the
 * recording's rate. Two helpers check a setting first and derive the decoder name and the period
 * length that the constructor needs. The thread and the reader meet only at the queue, so an error
 * travels through it behind the samples read before it.
 */
#include "lumora/pkg/driver/microphone/capture.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "lumora/pkg/io/reader.h"
#include "lumora/pkg/wave/audio.h"

namespace lumora::microphone {
namespace {

// Decoded chunks carry no rate; the recording knows it.
void setRate(wave::Audio& a, int64_t rate) {
  if (auto* c = dynamic_cast<wave::Int16Interleaved*>(&a)) {
    c->Size.SamplingRate = rate;
  } else if (auto* c = dynamic_cast<wave::Int16NonInterleaved*>(&a)) {
    c->Size.SamplingRate = rate;
  } else if (auto* c = dynamic_cast<wave::Float32Interleaved*>(&a)) {
    c->Size.SamplingRate = rate;
  } else if (auto* c = dynamic_cast<wave::Float32NonInterleaved*>(&a)) {
    c->Size.SamplingRate = rate;
  }
}

}  // namespace

Expected<rawLayout> layoutOf(const prop::Audio& a) {
  rawLayout l;
  l.order = a.IsBigEndian ? wave::ByteOrder::BigEndian : wave::ByteOrder::LittleEndian;
  l.sampleSize = a.IsFloat ? 4 : 2;
  // A size of 0 counts as unspecified and takes the size that IsFloat implies: integer samples
  // pass with 0 or 2, float samples with 0 or 4.
  if (a.SampleSize != 0 && a.SampleSize != l.sampleSize) {
    return Unexpected(Errorf("unsupported sample size {} for {} samples", a.SampleSize,
                             a.IsFloat ? "float" : "integer"));
  }
  l.decoder = wave::RawFormat(l.sampleSize, a.IsFloat, a.IsInterleaved).String();
  return l;
}

Expected<size_t> periodFrames(const prop::Audio& a) {
  if (a.SampleRate <= 0 || a.ChannelCount <= 0 || a.Latency.count() <= 0) {
    return Unexpected(
        Errorf("setting needs a rate, channels and a latency (got {} Hz, {} "
               "channels, {}ns)",
               a.SampleRate, a.ChannelCount, a.Latency.count()));
  }
  // Doubles keep latency times rate from overflowing int64_t. 20 ms at 48000 Hz gives 20000000 *
  // 48000 / 1e9 = 960 frames; a fraction of a frame is cut off.
  const double frames =
      std::floor(static_cast<double>(a.Latency.count()) * static_cast<double>(a.SampleRate) / 1e9);
  // A period of every channel in 4-byte samples must fit comfortably in memory.
  if (!(frames < static_cast<double>(std::numeric_limits<int32_t>::max()) /
                     static_cast<double>(a.ChannelCount * 4))) {
    return Unexpected(
        Errorf("period of {}ns at {} Hz is too long", a.Latency.count(), a.SampleRate));
  }
  // A latency shorter than one frame floors to 0, which would make every period empty.
  return std::max<size_t>(1, static_cast<size_t>(frames));
}

capture::capture(std::unique_ptr<periodSource> source, const prop::Audio& a, rawLayout layout,
                 size_t frames, bool paced)
    : source_(std::move(source)),
      queue_(std::make_shared<queue>(kQueuedPeriods)),
      dropped_(std::make_shared<std::atomic<uint64_t>>(0)) {
  // A failed lookup does not stop construction: the error is kept and the reader returns it once
  // it has taken a period.
  const Expected<wave::DecoderPtr> decoder = wave::LookupDecoder(layout.decoder);
  const int64_t channels = a.ChannelCount;
  const int64_t rate = a.SampleRate;
  struct readerState {
    std::shared_ptr<queue> q;
    Error ended;
  };
  auto state = std::make_shared<readerState>(readerState{queue_, {}});
  reader_ = audio::NewReaderFunc(
      [state, decoder, channels, rate, order = layout.order]() -> audio::ReadResult {
        if (state->ended) return {nullptr, NoRelease, state->ended};
        std::optional<item> next = state->q->Receive();
        if (!next) {
          state->ended = io::ErrEOF;
          return {nullptr, NoRelease, io::ErrEOF};
        }
        if (next->err) {
          state->ended = next->err;
          return {nullptr, NoRelease, std::move(next->err)};
        }
        if (!decoder) return {nullptr, NoRelease, decoder.error()};
        Expected<wave::AudioPtr> chunk = (*decoder)->Decode(order, next->bytes, channels);
        // Unlike an error from the queue, a decoding error is not stored in ended, so the next
        // read goes on with the next period.
        if (!chunk) return {nullptr, NoRelease, chunk.error()};
        setRate(**chunk, rate);
        return {std::move(*chunk), NoRelease, {}};
      });
  const size_t periodBytes =
      frames * static_cast<size_t>(channels) * static_cast<size_t>(layout.sampleSize);
  // Started last, because run uses the source, the queue and the drop counter at once.
  thread_ = std::thread([this, periodBytes, paced] { run(periodBytes, paced); });
}

capture::~capture() {
  // Closing first frees a thread that waits for room; what was queued is not delivered.
  queue_->Close();
  // The thread uses the source and the queue, so it has to be joined before the members are
  // destroyed.
  StopAndJoin(stop_, thread_);
  while (queue_->TryReceive()) {
  }
}

void capture::run(size_t periodBytes, bool paced) {
  // A paced source makes room by dropping the oldest period; this thread is the only sender, so
  // the room stays until it sends.
  auto send = [&](item it) {
    if (!paced) return queue_->Send(std::move(it));
    // The consumer may empty the queue between the two calls, so a drop is counted only when a
    // period was really removed.
    if (queue_->size() >= kQueuedPeriods && queue_->TryReceive()) {
      dropped_->fetch_add(1, std::memory_order_relaxed);
    }
    return queue_->TrySend(std::move(it)) || !queue_->closed();
  };
  for (;;) {
    std::vector<uint8_t> period(periodBytes);
    Error err = source_->Next(period, stop_);
    // Checked before err, because a stopped source may return any result and leave the period
    // partly filled.
    if (stop_.stopped()) return;
    if (err) {
      // Only a period that the source made shorter is known to hold samples when an error comes
      // with it; one still at full size is discarded.
      if (!period.empty() && period.size() < periodBytes) (void)send(item{std::move(period), {}});
      (void)send(item{{}, std::move(err)});
      return;
    }
    if (!send(item{std::move(period), {}})) return;
  }
}

}  // namespace lumora::microphone
