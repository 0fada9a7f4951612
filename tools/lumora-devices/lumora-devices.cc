// lumora-devices: lists every registered video driver and its settings.
//
//   $ lumora-devices
//   lumora-virtual-camera (camera) 3f0c...-...
//           320x240 NV21
//           ...
//
// One line per driver (label, device type, identifier), then one indented line per setting
// (width x height, frame format, and the frame rate when the device reports one). Prints "no video
// devices found" when there are none. Exit status 0 unless writing the listing fails.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "lumora/pkg/driver/filter.h"
#include "lumora/pkg/driver/manager.h"

namespace {

std::string Setting(const lumora::prop::Media& m) {
  std::string s = fmt::format("{}x{} {}", m.Video.Width, m.Video.Height, m.Video.FrameFormat);
  if (m.Video.FrameRate > 0) s += fmt::format(" {:g} fps", m.Video.FrameRate);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  std::vector<lumora::driver::DriverPtr> drivers =
      lumora::driver::manager().Query(lumora::driver::FilterVideoRecorder());
  std::sort(drivers.begin(), drivers.end(), [](const auto& a, const auto& b) {
    return std::pair(a->Info().Label, a->ID()) < std::pair(b->Info().Label, b->ID());
  });
  std::string out;
  if (drivers.empty()) out += "no video devices found\n";
  for (const auto& d : drivers) {
    const lumora::driver::Info info = d->Info();
    out += fmt::format("{} ({}) {}\n", info.Label, info.DeviceType, d->ID());
    // Settings are known only while a driver is open.
    const bool was_closed = d->Status() == lumora::driver::StateClosed;
    if (was_closed) {
      if (lumora::Error err = d->Open(); err) {
        out += fmt::format("\tcannot open: {}\n", err.message());
        continue;
      }
    }
    const std::vector<lumora::prop::Media> settings = d->Properties();
    if (settings.empty()) out += "\tno settings\n";
    for (const auto& m : settings) out += fmt::format("\t{}\n", Setting(m));
    if (was_closed) (void)d->Close();
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::perror("lumora-devices: write");
    return 1;
  }
  return 0;
}
