// Values of LUMORA_VIRTUAL_MICROPHONE come from outside: any text parses or fails cleanly, and
// what parses is a setting a microphone can record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumora/pkg/driver/microphone/microphone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto config = lumora::microphone::ParseVirtualMicrophone(value);
  if (!config || *config == nullptr) return 0;
  const auto& c = **config;
  if (!(c.hz > 0 && c.hz <= 20000)) __builtin_trap();
  if (c.file) {
    const auto& a = c.setting;
    if (a.SampleRate < 1 || a.SampleRate > 384000 || a.ChannelCount < 1 || a.ChannelCount > 32 ||
        (a.SampleSize != 2 && a.SampleSize != 4) || c.path.empty() ||
        !lumora::microphone::periodFrames(a))
      __builtin_trap();
  }
  return 0;
}
