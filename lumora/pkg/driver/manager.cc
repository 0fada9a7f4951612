#include "lumora/pkg/driver/manager.h"

#include <utility>

#include "lumora/pkg/driver/adapter_wrapper.h"

namespace lumora::driver {

Error Manager::Register(std::shared_ptr<Adapter> a, Info info) {
  DriverPtr d = wrapAdapter(std::move(a), std::move(info));
  std::string id = d->ID();
  drivers_.emplace(std::move(id), std::move(d));
  return {};
}

std::vector<DriverPtr> Manager::Query(const FilterFn& filter) const {
  std::vector<DriverPtr> out;
  for (const auto& [id, d] : drivers_) {
    if (!filter || filter(d)) out.push_back(d);
  }
  return out;
}

Manager& manager() {
  static Manager* const m = new Manager();
  return *m;
}

}  // namespace lumora::driver
