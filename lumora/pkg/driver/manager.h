// The driver registry.
//
// A `Manager` owns every driver registered with it for its whole life; nothing is removed.
// Device implementations register into the process-wide `manager()` from their start-up code.
// The registry holds no lock: register during start-up on one thread, query from one thread at a
// time afterwards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/pkg/driver/driver.h"
#include "lumora/pkg/driver/filter.h"

namespace lumora::driver {

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Wraps `a` into a driver with a fresh identifier, `info` and the state "closed", and keeps
  // it. Always succeeds. An adapter that is neither a `VideoRecorder` nor an `AudioRecorder`
  // (video wins when it is both) is a programming error and stops the process with "adapter has
  // to be either VideoRecorder/AudioRecorder". Registering one adapter twice gives two drivers.
  Error Register(std::shared_ptr<Adapter> a, Info info);

  // Every driver that `filter` accepts, in no fixed order.
  [[nodiscard]] std::vector<DriverPtr> Query(const FilterFn& filter) const;

 private:
  std::map<std::string, DriverPtr> drivers_;
};

// The process-wide registry, made on first use; safe to reach from other files' start-up code.
Manager& manager();

}  // namespace lumora::driver
