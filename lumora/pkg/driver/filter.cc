/*
 * Each builder returns a closure that tests one driver; the label and the nested filters are moved
 * into it, so they live as long as the filter does.
 */
#include "lumora/pkg/driver/filter.h"

#include <utility>

namespace lumora::driver {

FilterFn FilterVideoRecorder() {
  return [](const DriverPtr& d) { return AsVideoRecorder(d) != nullptr; };
}

FilterFn FilterAudioRecorder() {
  return [](const DriverPtr& d) { return AsAudioRecorder(d) != nullptr; };
}

FilterFn FilterDeviceType(std::string_view t) {
  return [t = DeviceType(t)](const DriverPtr& d) { return d->Info().DeviceType == t; };
}

FilterFn FilterLabel(std::string label) {
  return [label = std::move(label)](const DriverPtr& d) { return d->Info().Label == label; };
}

FilterFn FilterAnd(std::vector<FilterFn> filters) {
  return [filters = std::move(filters)](const DriverPtr& d) {
    for (const FilterFn& f : filters) {
      // Calling an empty function would throw, so it is skipped: {empty, f} answers just as {f}
      // does.
      if (f && !f(d)) return false;
    }
    return true;
  };
}

FilterFn FilterNot(FilterFn f) {
  return [f = std::move(f)](const DriverPtr& d) { return f && !f(d); };
}

}  // namespace lumora::driver
