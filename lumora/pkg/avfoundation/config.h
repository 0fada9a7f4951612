// The capture configuration that the process was started with.
#pragma once

#include "lumora/base/error.h"

namespace lumora::avfoundation {

// The error of the capture configuration, none when it is valid or absent. On Linux: the value of
// LUMORA_VIRTUAL_CAMERA that the latest device listing read, when it names no valid virtual
// camera (the listing then shows no virtual camera). Programs that list devices report it.
[[nodiscard]] Error ConfigurationError();

}  // namespace lumora::avfoundation
