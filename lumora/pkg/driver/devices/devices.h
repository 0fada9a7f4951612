// The device implementations that the process-wide driver registry knows.
//
// `driver::manager()` is defined here: made on first use, it runs `Builtin()`'s discoveries at
// every query: the cameras (found again at every query), then the microphones (listed once, at the
// first query). A device implementation joins by adding its discovery to `Builtin()`, so that its
// devices are registered at the same moment as the others. Linking this package brings them all;
// no start-up code and no whole-archive linking are needed.
#pragma once

#include <vector>

#include "lumora/pkg/driver/manager.h"

namespace lumora::devices {

// The discoveries of the built-in device implementations, each a fresh one.
[[nodiscard]] std::vector<driver::Discovery> Builtin();

}  // namespace lumora::devices
