// The library's own logger.
#pragma once

#include "lumora/internal/logging/logging.h"

namespace lumora {

// The logger of the scope "lumora", from the process-wide factory; made on first use, never
// destroyed, safe to use from start-up code and from any thread. Enable its debug output with
// VORN_LOG_DEBUG=lumora.
const logging::Logger& logger();

}  // namespace lumora
