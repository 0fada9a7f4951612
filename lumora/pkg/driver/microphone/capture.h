// The recording side that every microphone shares: a capture thread that pulls periods of raw
// samples from a device and queues them, and the reader that decodes them into chunks.
//
// A `periodSource` is one open recording of a device (an ALSA PCM, the virtual microphone). The
// capture thread calls `Next` for one period after the other; the reader of the recording takes
// the periods from a bounded queue on the consumer's thread and decodes each with the raw decoder
// of the recording's layout into a chunk of the recording's rate. When the consumer falls behind a
// paced source, the oldest queued period is dropped (the queue holds at most `kQueuedPeriods`);
// an unpaced source waits for the consumer instead and loses nothing.
//
// Ending: an error from `Next` (end of stream included) is queued after the periods before it and
// returned by the reader once they are read, and by every read after. Destroying the `capture`
// stops the thread (at the next period, or within `kStopLatency` of a source waiting for data)
// and then ends the reader with end of stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/base/queue.h"
#include "lumora/pkg/avfoundation/stop_linux.h"
#include "lumora/pkg/io/audio/audio.h"
#include "lumora/pkg/prop/media.h"
#include "lumora/pkg/wave/decoder.h"

namespace lumora::microphone {

using avfoundation::internal::StopSignal;

inline constexpr size_t kQueuedPeriods = 32;
inline constexpr std::chrono::milliseconds kStopLatency{100};

class periodSource {
 public:
  virtual ~periodSource() = default;
  // Fills `period` (already sized to one period) with the next period of raw samples; the last
  // period of a stream may be made shorter, a whole number of frames. Returns no error for a
  // period, `io::ErrEOF` at the end of the stream, or the error that ended the device.
  // Returns early, with any result, once `stop` is stopped; waits no longer than kStopLatency
  // between two looks at it.
  [[nodiscard]] virtual Error Next(std::vector<uint8_t>& period, const StopSignal& stop) = 0;
};

// The raw layout of a recording setting, as the wave decoders know it.
struct rawLayout {
  std::string decoder;  // "Int16Interleaved", ...
  wave::ByteOrder order = wave::ByteOrder::LittleEndian;
  int64_t sampleSize = 0;  // bytes
};
// The layout of `a` (SampleSize 2 for 16-bit integers, 4 for floats), or an error naming it.
[[nodiscard]] Expected<rawLayout> layoutOf(const prop::Audio& a);

// The number of frames in one period of `a`: latency × rate, at least 1. An error when the
// setting has no rate, channels or latency, or a period would not fit in memory.
[[nodiscard]] Expected<size_t> periodFrames(const prop::Audio& a);

// A running recording. Not copyable; destroying it stops the thread and waits for it.
class capture {
 public:
  // Starts the thread over `source` with periods of `frames` frames of setting `a`, decoded by
  // the decoder of `layout`. `paced` sources drop their oldest period when the queue is full.
  capture(std::unique_ptr<periodSource> source, const prop::Audio& a, rawLayout layout,
          size_t frames, bool paced);
  ~capture();
  capture(const capture&) = delete;
  capture& operator=(const capture&) = delete;

  // The reader of the recording's chunks; one consumer at a time. It shares the queue, not the
  // capture: it outlives the capture and then returns end of stream.
  [[nodiscard]] audio::ReaderPtr Reader() const { return reader_; }
  // Periods dropped because the consumer was behind.
  [[nodiscard]] uint64_t dropped() const { return dropped_->load(std::memory_order_relaxed); }

  struct item {
    std::vector<uint8_t> bytes;
    Error err;  // set on the last item
  };
  using queue = base::Queue<item>;

 private:
  void run(size_t periodBytes, bool paced);

  std::unique_ptr<periodSource> source_;
  std::shared_ptr<queue> queue_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  audio::ReaderPtr reader_;
  StopSignal stop_;
  std::thread thread_;
};

}  // namespace lumora::microphone
