// Wrapping adapters into drivers; used by `Manager::Register`.
#pragma once

#include <memory>

#include "lumora/pkg/driver/driver.h"

namespace lumora::driver {

// A driver over `a` with a fresh random identifier, `info` and the state "closed". The driver
// has the facet of the adapter (video when it has both); an adapter with neither stops the
// process with "adapter has to be either VideoRecorder/AudioRecorder".
[[nodiscard]] DriverPtr wrapAdapter(std::shared_ptr<Adapter> a, Info info);

}  // namespace lumora::driver
