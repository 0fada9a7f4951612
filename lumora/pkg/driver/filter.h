// Predicates over drivers, for `Manager::Query`.
//
// An empty `FilterFn` accepts every driver (also inside `FilterAnd`); `FilterNot` of it accepts
// none.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/pkg/driver/driver.h"

namespace lumora::driver {

using FilterFn = std::function<bool(const DriverPtr&)>;

// Accepts drivers that have a `VideoRecorder` facet.
[[nodiscard]] FilterFn FilterVideoRecorder();
// Accepts drivers that have an `AudioRecorder` facet.
[[nodiscard]] FilterFn FilterAudioRecorder();
// Accepts drivers whose `Info().DeviceType` equals `t` exactly (`FilterDeviceType(Screen)`).
[[nodiscard]] FilterFn FilterDeviceType(std::string_view t);
// Accepts drivers whose `Info().Label` equals `label` exactly. A camera's label is its unique
// identifier, which stays the same across runs for the same device on the same port, while its
// driver identifier is new every run: ask for one camera by label.
[[nodiscard]] FilterFn FilterLabel(std::string label);
// Applies the filters in order and rejects at the first that rejects; no filters accept all.
[[nodiscard]] FilterFn FilterAnd(std::vector<FilterFn> filters = {});
// The negation of `f`.
[[nodiscard]] FilterFn FilterNot(FilterFn f);

}  // namespace lumora::driver
