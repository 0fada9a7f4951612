/*
 * Keeps drivers in a map keyed by identifier and lets the discovery functions refresh that map
 * before a query looks at it. Query runs Discover, the discoveries call back into Register and
 * Unregister on the same manager, and the filter is then applied to what the map holds.
 */
#include "lumora/pkg/driver/manager.h"

#include <utility>

#include "lumora/pkg/driver/adapter_wrapper.h"

namespace lumora::driver {

Error Manager::Register(std::shared_ptr<Adapter> a, Info info) {
  (void)RegisterDriver(std::move(a), std::move(info));
  return {};
}

DriverPtr Manager::RegisterDriver(std::shared_ptr<Adapter> a, Info info) {
  DriverPtr d = wrapAdapter(std::move(a), std::move(info));
  drivers_.emplace(d->ID(), d);
  return d;
}

DriverPtr Manager::Find(const std::string& id) const {
  auto it = drivers_.find(id);
  return it != drivers_.end() ? it->second : nullptr;
}

bool Manager::Unregister(const std::string& id) { return drivers_.erase(id) != 0; }

void Manager::AddDiscovery(Discovery d) { discoveries_.push_back(std::move(d)); }

Error Manager::Discover() {
  // A discovery that queried would run itself again.
  if (discovering_) return {};
  discovering_ = true;
  Error first;
  // By index: a discovery may add another.
  for (size_t i = 0; i < discoveries_.size(); ++i) {
    // Copied, because a discovery that adds another can make the vector reallocate and so move the
    // function that is running.
    Discovery d = discoveries_[i];
    if (Error err = d(*this); err && !first) first = std::move(err);
  }
  discovering_ = false;
  return first;
}

std::vector<DriverPtr> Manager::Query(const FilterFn& filter) {
  (void)Discover();
  std::vector<DriverPtr> out;
  for (const auto& [id, d] : drivers_) {
    if (!filter || filter(d)) out.push_back(d);
  }
  return out;
}

}  // namespace lumora::driver
