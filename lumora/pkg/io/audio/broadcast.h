// The audio broadcaster: one audio source read by any number of readers, each at its own pace.
//
// A thin typed layer over io::Broadcaster (see there for the ring, the pacing and the threads).
// Every non-copying reader hands out the very chunk the source produced, shared with all other
// readers: treat it as read-only. A copying reader hands out its own copy, kept in a private
// wave::Buffer; that chunk object is reused, and what it holds is valid until the reader's next
// `Read`.
//
// Errors: source errors reach every reader with their item, unchanged. A copying reader that
// meets a chunk of a kind it cannot copy (not one of the four wave layouts) returns
// "unsupported audio format" for that item.
#pragma once

#include <memory>
#include <optional>

#include "lumora/pkg/io/audio/audio.h"
#include "lumora/pkg/io/broadcast.h"

namespace lumora::audio {

struct BroadcasterConfig {
  std::optional<io::BroadcasterConfig> Core;  // empty: the generic defaults
};

class Broadcaster {
 public:
  explicit Broadcaster(io::BroadcasterPtr core) : ioBroadcaster_(std::move(core)) {}
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // A new reader whose first chunk is the next one produced. With `copyChunk` the reader hands
  // out private copies. The reader keeps the broadcaster's ring alive.
  [[nodiscard]] ReaderPtr NewReader(bool copyChunk);

 private:
  io::BroadcasterPtr ioBroadcaster_;
};
using BroadcasterPtr = std::shared_ptr<Broadcaster>;

// A broadcaster over `source`. A null source leaves it without one: its readers then return
// io::errNoSource.
[[nodiscard]] BroadcasterPtr NewBroadcaster(ReaderPtr source,
                                            std::optional<BroadcasterConfig> config = {});

}  // namespace lumora::audio
