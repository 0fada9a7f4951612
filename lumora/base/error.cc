/*
 * Gives each new error its own allocated string, whose address is its identity.
 */
#include "lumora/base/error.h"

namespace lumora {

Error Error::New(std::string text) {
  Error e;
  e.text_ = std::make_shared<const std::string>(std::move(text));
  return e;
}

}  // namespace lumora
