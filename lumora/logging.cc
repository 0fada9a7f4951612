#include "lumora/logging.h"

namespace lumora {

const logging::Logger& logger() {
  // Kept alive for the whole process, so that code running during exit may still log.
  static const logging::LoggerPtr* const log = new logging::LoggerPtr(logging::NewLogger("lumora"));
  return **log;
}

}  // namespace lumora
