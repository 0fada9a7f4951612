/*
 * Guards a driver's state changes: Update picks the check for the target state, then runs the
 * caller's action, and stores the new state only if both succeed, so a failure leaves the old
 * state in place.
 */
#include "lumora/base/panic.h"
#include "lumora/pkg/driver/driver.h"

namespace lumora::driver {
namespace {

LUMORA_SENTINEL(errAlreadyOpened, "invalid state: driver is already opened");
LUMORA_SENTINEL(errClosed, "invalid state: driver is closed");
LUMORA_SENTINEL(errAlreadyRunning, "invalid state: driver is already running");

// A running driver is refused here too.
Error toOpened(State current) {
  if (current != StateClosed) return errAlreadyOpened;
  return {};
}

Error toRunning(State current) {
  if (current == StateClosed) return errClosed;
  if (current == StateRunning) return errAlreadyRunning;
  return {};
}

// Closing is allowed from any state, so closing twice runs the action twice.
Error toClosed(State) { return {}; }

}  // namespace

Error Update(State& state, State target, const std::function<Error()>& action) {
  Error (*check)(State);
  if (target == StateOpened) {
    check = toOpened;
  } else if (target == StateRunning) {
    check = toRunning;
  } else if (target == StateClosed) {
    check = toClosed;
  } else {
    // No check is chosen here, so Panic must not return.
    Panic("invalid target state");
  }
  if (Error err = check(state)) return err;
  if (Error err = action()) return err;
  // The constant itself, so that the state never refers to the caller's text.
  state = target == StateOpened ? StateOpened : target == StateRunning ? StateRunning : StateClosed;
  return {};
}

}  // namespace lumora::driver
