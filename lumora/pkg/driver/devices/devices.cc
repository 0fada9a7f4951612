#include "lumora/pkg/driver/devices/devices.h"

#include "lumora/pkg/driver/camera/camera.h"

namespace lumora::devices {

std::vector<driver::Discovery> Builtin() { return {camera::Discover()}; }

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
