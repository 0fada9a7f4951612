// The registry of data callbacks, through which native frames find their reader.
//
// The native side knows a reader only by the address of its handle; `onData` reads the handle
// and looks the callback up here. A reader unregisters its handle when it ends, so a frame for a
// reader that is gone finds nothing and is dropped. `Lookup` returns a copy of the callback, which
// keeps what the callback refers to alive while it runs even if the reader ends meanwhile.
// Thread-safe: every operation holds the registry's mutex for its whole work (not while a callback
// runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "lumora/base/error.h"

namespace lumora::avfoundation {

using handleID = int64_t;

// One frame for the reader (`end` empty), or the end of its capture (`end` is the reason,
// end of stream or a device error; no frame follows). The frame's bytes are the native buffer,
// valid only during the call: the callback copies what it keeps.
using dataCb = std::function<void(std::span<const uint8_t> frame, Error end)>;

class HandleRegistry {
 public:
  // Stores the callback under the next free identifier after the last one given: 1, 2, ...
  [[nodiscard]] handleID Register(dataCb cb);
  [[nodiscard]] std::optional<dataCb> Lookup(handleID id) const;
  // Removes the entry, if any.
  void Unregister(handleID id);
  [[nodiscard]] size_t size() const;

 private:
  mutable std::mutex mu;
  std::map<handleID, dataCb> handles;
  handleID nextID = 0;
};

// The process-wide registry; usable from start-up code.
HandleRegistry& Handles();

}  // namespace lumora::avfoundation
