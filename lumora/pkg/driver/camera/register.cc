// Start-up registration of the cameras. Nothing names this file's symbols: the package is linked
// whole so that the registrar survives.
#include <string>

#include "lumora/base/panic.h"
#include "lumora/pkg/driver/camera/camera.h"
#include "lumora/pkg/driver/manager.h"

namespace lumora::camera {
namespace {

const bool registered = [] {
  if (Error err = registerCameras(driver::manager()); err) Panic(err.message());
  return true;
}();

}  // namespace
}  // namespace lumora::camera
