// Values of LUMORA_VIRTUAL_CAMERA come from outside: any text parses or fails cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumora/pkg/avfoundation/virtual_camera_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto config = lumora::avfoundation::internal::ParseVirtualCamera(value);
  if (config && *config && (*config)->file) {
    const auto& c = **config;
    if (c.width <= 0 || c.height <= 0 || c.width % 2 || c.height % 2 || c.path.empty())
      __builtin_trap();
  }
  return 0;
}
