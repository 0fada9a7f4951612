/*
 * Passes on the virtual camera's configuration error on Linux and returns an empty error
 * elsewhere.
 */
#include "lumora/pkg/avfoundation/config.h"

#if defined(__linux__)
#include "lumora/pkg/avfoundation/virtual_camera_linux.h"
#endif

namespace lumora::avfoundation {

Error ConfigurationError() {
#if defined(__linux__)
  return internal::VirtualCameraConfigError();
#else
  return {};
#endif
}

}  // namespace lumora::avfoundation
