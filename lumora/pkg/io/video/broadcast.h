// The video broadcaster: one video source read by any number of consumers, each at its own pace,
// while the source is read once per frame. See lumora/pkg/io/broadcast.h for the ring, its
// threading rules and what lagging readers see.
//
// Non-copying readers all receive the same image object for a frame and must treat it as
// read-only. A copying reader receives its own deep copy, valid until that reader's next Read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "lumora/base/error.h"
#include "lumora/pkg/io/broadcast.h"
#include "lumora/pkg/io/video/video.h"

namespace lumora::video {

// Frames a video ring holds unless its configuration names another size: every frame costs its
// full size, so the ring keeps only what readers paced by one camera need (the frame being read
// by the others while the fastest reader produces the next, plus some scheduling slack). A
// reader that falls further behind resumes at the oldest frame still held.
inline constexpr uint32_t defaultBroadcasterRingSize = 4;

struct BroadcasterConfig {
  // Absent, or a zero BufferSize: defaultBroadcasterRingSize frames; other fields as the generic
  // defaults.
  std::optional<io::BroadcasterConfig> Core;
};

class Broadcaster {
 public:
  explicit Broadcaster(io::BroadcasterPtr core) : ioBroadcaster(std::move(core)) {}

  // A new reader that starts at the next frame to be produced. With copyFrame it keeps a
  // FrameBuffer of its own and returns copies from it.
  [[nodiscard]] ReaderPtr NewReader(bool copyFrame);

  // A reader that reads the current source directly, not through the ring, taken once now. Use
  // it as the innermost reader of a replacement source (see ReplaceSource), so that it is still
  // read by one producer at a time.
  [[nodiscard]] ReaderPtr Source();

  // Replaces the source for the next frame that any reader produces, e.g. with transforms
  // installed over Source(). A null source is refused with io::errEmptySource.
  [[nodiscard]] Error ReplaceSource(ReaderPtr source);

 private:
  io::BroadcasterPtr ioBroadcaster;
};
using BroadcasterPtr = std::shared_ptr<Broadcaster>;

// A broadcaster over source. A null source leaves it without one: reads then fail with
// io::errNoSource until ReplaceSource sets one.
[[nodiscard]] BroadcasterPtr NewBroadcaster(ReaderPtr source,
                                            std::optional<BroadcasterConfig> config = {});

}  // namespace lumora::video
