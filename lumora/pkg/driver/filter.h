// Predicates over drivers, for `Manager::Query`.
//
// An empty `FilterFn` accepts every driver (also inside `FilterAnd`); `FilterNot` of it accepts
// none.
#pragma once

#include <functional>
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
// Applies the filters in order and rejects at the first that rejects; no filters accept all.
[[nodiscard]] FilterFn FilterAnd(std::vector<FilterFn> filters = {});
// The negation of `f`.
[[nodiscard]] FilterFn FilterNot(FilterFn f);

}  // namespace lumora::driver
