// The driver registry.
//
// A `Manager` owns every driver registered with it; a driver leaves only when a device
// implementation unregisters it (its device is gone), and whoever still holds the driver keeps it
// alive. Device implementations take part through discovery functions: each one brings the
// registry up to date with one kind of device, registering the devices that are new and
// unregistering those that are gone, and every `Query` runs them all first. So the devices are
// registered when the registry is first used, a device plugged in later is found by the next
// query, and no code runs before `main` or on a thread of its own.
//
// The process-wide `manager()` runs the built-in discoveries (the cameras; see
// lumora/pkg/driver/devices). The registry holds no lock: one thread at a time registers, queries
// or operates its drivers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/pkg/driver/driver.h"
#include "lumora/pkg/driver/filter.h"

namespace lumora::driver {

class Manager;

// Brings `m` up to date with one kind of device. Runs on the querying thread, inside `Query`; it
// may `Register` and `Unregister` but not query. An error leaves what it did so far and is
// reported by `Discover`; `Query` goes on with the other discoveries.
using Discovery = std::function<Error(Manager& m)>;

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
  // Register, returning the new driver.
  DriverPtr RegisterDriver(std::shared_ptr<Adapter> a, Info info);

  // The driver with identifier `id`, or null; runs no discovery.
  [[nodiscard]] DriverPtr Find(const std::string& id) const;

  // Removes the driver with identifier `id`; false when there is none. Holders of the driver keep
  // it alive and may go on closing it.
  bool Unregister(const std::string& id);

  // Adds `d` to the discoveries that every query runs, after those added before.
  void AddDiscovery(Discovery d);

  // Runs every discovery in the order added; the first error, if any (the others still run).
  Error Discover();

  // Every driver that `filter` accepts, in no fixed order, after running the discoveries.
  [[nodiscard]] std::vector<DriverPtr> Query(const FilterFn& filter);

 private:
  std::map<std::string, DriverPtr> drivers_;
  std::vector<Discovery> discoveries_;
  bool discovering_ = false;
};

// The process-wide registry with the built-in discoveries, made on first use; safe to reach from
// other files' start-up code. Defined by lumora_devices (lumora/pkg/driver/devices), the package
// that knows the device implementations; link that (the root `lumora` package does).
Manager& manager();

}  // namespace lumora::driver
