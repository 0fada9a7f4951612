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
//
//   lumora-devices -h | --help    the usage, on standard output
//   lumora-devices --version      the version
// Exit status 0; 2 on a usage error, when the camera configuration (LUMORA_VIRTUAL_CAMERA) is
// invalid (the listing is printed all the same, the error on standard error), or when writing
// the listing fails.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/base/program.h"
#include "lumora/pkg/avfoundation/config.h"
#include "lumora/pkg/avfoundation/session.h"
#include "lumora/pkg/driver/filter.h"
#include "lumora/pkg/driver/manager.h"
#include "lumora/version.h"

namespace {

std::string Setting(const lumora::prop::Media& m) {
  std::string s = fmt::format("{}x{} {}", m.Video.Width, m.Video.Height, m.Video.FrameFormat);
  if (m.Video.FrameRate > 0) s += fmt::format(" {:g} fps", m.Video.FrameRate);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  lumora::base::IgnoreBrokenPipes();
  const std::string name = argc > 0 && argv[0] != nullptr ? argv[0] : "lumora-devices";
  const std::string usage = fmt::format("usage: {}\n", name);
  if (argc > 1) {
    const std::string_view arg = argv[1];
    std::string text;
    if (argc == 2 && (arg == "-h" || arg == "--help")) {
      text = usage + "Lists every camera and its settings.\n";
    } else if (argc == 2 && arg == "--version") {
      text = fmt::format("lumora-devices (lumora) {}\n", lumora::kVersion);
    } else {
      std::fputs(usage.c_str(), stderr);
      return 2;
    }
    if (lumora::Error err = lumora::base::WriteStandardOutput(text)) {
      std::fprintf(stderr, "%s\n", err.str().c_str());
      return 2;
    }
    return 0;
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
  if (lumora::Error err = lumora::base::WriteStandardOutput(out)) {
    std::fprintf(stderr, "%s\n", err.str().c_str());
    return 2;
  }
  // The listing has reported an invalid configuration on standard error already.
  if (lumora::avfoundation::ConfigurationError()) return 2;
  return 0;
}
