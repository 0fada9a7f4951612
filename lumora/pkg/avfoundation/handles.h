// The registry of frame sinks, through which native frames find their reader.
//
// The native side knows a reader only by the address of its handle; `onData` reads the handle
// and looks the reader's sink up here. A reader unregisters its handle when it ends, so a frame
// for a reader that is gone finds nothing and is dropped. `Lookup` returns a share of the sink,
// which keeps it alive while it takes a frame even if the reader ends meanwhile. Thread-safe:
// every operation holds the registry's mutex for its whole work (not while a sink runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lumora/base/error.h"

namespace lumora::avfoundation {

using handleID = int64_t;

// Where the frames of one reader's capture go. Called on the capture thread.
class Sink {
 public:
  virtual ~Sink() = default;
  // One frame for the reader (`end` empty), or the end of its capture (`end` is the reason, end
  // of stream or a device error; no frame follows). The frame's bytes are the native buffer,
  // valid only during the call: the sink copies what it keeps.
  virtual void Deliver(std::span<const uint8_t> frame, Error end) = 0;
  // A whole frame in storage that the capture hands over.
  virtual void HandOver(std::vector<uint8_t> frame) = 0;
  // Storage for a capture to fill with its next frame and hand over: the storage of a frame given
  // back, or an empty vector.
  [[nodiscard]] virtual std::vector<uint8_t> Storage() = 0;
};
using SinkPtr = std::shared_ptr<Sink>;

class HandleRegistry {
 public:
  // Stores the sink under the next free identifier after the last one given: 1, 2, ...
  [[nodiscard]] handleID Register(SinkPtr sink);
  [[nodiscard]] std::optional<SinkPtr> Lookup(handleID id) const;
  // Removes the entry, if any.
  void Unregister(handleID id);
  [[nodiscard]] size_t size() const;

 private:
  mutable std::mutex mu;
  std::map<handleID, SinkPtr> handles;
  handleID nextID = 0;
};

// The process-wide registry; usable from start-up code.
HandleRegistry& Handles();

}  // namespace lumora::avfoundation
