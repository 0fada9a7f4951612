// Start-up registration of the microphones. Nothing names this file's symbols: the package is
// linked whole so that the registrar survives.
#include "lumora/pkg/driver/manager.h"
#include "lumora/pkg/driver/microphone/microphone.h"

namespace lumora::microphone {
namespace {

const bool registered = [] {
  registerMicrophones(driver::manager());
  return true;
}();

}  // namespace
}  // namespace lumora::microphone
