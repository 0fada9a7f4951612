#include "lumora/pkg/driver/devices/devices.h"

#include <memory>

#include "lumora/pkg/driver/camera/camera.h"
#include "lumora/pkg/driver/microphone/microphone.h"

namespace lumora::devices {
namespace {

// The microphones are listed once, at the first query: ALSA devices are not looked for again.
driver::Discovery DiscoverMicrophonesOnce() {
  auto done = std::make_shared<bool>(false);
  return [done](driver::Manager& m) -> Error {
    if (!*done) {
      *done = true;
      microphone::registerMicrophones(m);
    }
    return Error();
  };
}

}  // namespace

std::vector<driver::Discovery> Builtin() { return {camera::Discover(), DiscoverMicrophonesOnce()}; }

}  // namespace lumora::devices

namespace lumora::driver {

Manager& manager() {
  static Manager* const m = [] {
    auto* made = new Manager();
    for (Discovery& d : devices::Builtin()) made->AddDiscovery(std::move(d));
    return made;
  }();
  return *m;
}

}  // namespace lumora::driver
