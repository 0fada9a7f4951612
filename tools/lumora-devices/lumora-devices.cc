// lumora-devices: lists every registered video driver and its settings.
//
//   $ lumora-devices
//   usb-0000:00:14.0-6 Integrated Camera (camera) 3f0c...-...
//           node /dev/video0, bus usb-0000:00:14.0-6
//           1280x720 MJPEG 30 fps
//           640x480 YUY2 30 fps
//           ...
//
// One line per driver (label, device type, identifier), a line with the camera's device node and
// bus where it has them, then one indented line per setting (width x height, frame format, and the
// frame rate when the device states one). The label is the camera's stable identity: ask for this
// camera with driver::FilterLabel(label). Prints "no video devices found" when there are none.
// Exit status 0 unless writing the listing fails.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "lumora/pkg/avfoundation/session.h"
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
  // Where each camera sits, by label (a camera's label is its identifier).
  std::map<std::string, std::string> where;
  if (auto cameras = lumora::avfoundation::Devices(lumora::avfoundation::Video)) {
    for (const auto& c : *cameras) {
      std::vector<std::string> parts;
      if (!c.Node.empty()) parts.push_back("node " + c.Node);
      if (!c.Bus.empty()) parts.push_back("bus " + c.Bus);
      if (!parts.empty()) where[c.UID] = fmt::format("{}", fmt::join(parts, ", "));
    }
  }
  std::sort(drivers.begin(), drivers.end(), [](const auto& a, const auto& b) {
    return std::pair(a->Info().Label, a->ID()) < std::pair(b->Info().Label, b->ID());
  });
  std::string out;
  if (drivers.empty()) out += "no video devices found\n";
  for (const auto& d : drivers) {
    const lumora::driver::Info info = d->Info();
    out += fmt::format("{} ({}) {}\n", info.Label, info.DeviceType, d->ID());
    if (info.DeviceType == lumora::driver::Camera) {
      if (auto it = where.find(info.Label); it != where.end()) out += "\t" + it->second + "\n";
    }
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
