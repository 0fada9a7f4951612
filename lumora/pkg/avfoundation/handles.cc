/*
 * Keeps sinks in a map under one mutex and hands out shares of them by number.
 */
#include "lumora/pkg/avfoundation/handles.h"

#include <utility>

namespace lumora::avfoundation {

handleID HandleRegistry::Register(SinkPtr sink) {
  std::lock_guard lock(mu);
  // Counting on from the last identifier, not reusing freed ones, keeps a stale identifier from
  // soon naming another sink.
  ++nextID;
  while (handles.count(nextID) != 0) ++nextID;
  handles.emplace(nextID, std::move(sink));
  return nextID;
}

std::optional<SinkPtr> HandleRegistry::Lookup(handleID id) const {
  std::lock_guard lock(mu);
  auto it = handles.find(id);
  if (it == handles.end()) return std::nullopt;
  return it->second;
}

void HandleRegistry::Unregister(handleID id) {
  std::lock_guard lock(mu);
  // If this drops the last share, the sink's destructor runs under the mutex, so it must not call
  // the registry.
  handles.erase(id);
}

size_t HandleRegistry::size() const {
  std::lock_guard lock(mu);
  return handles.size();
}

HandleRegistry& Handles() {
  // Never destroyed: a capture thread may still deliver while the process exits.
  static HandleRegistry* registry = new HandleRegistry;
  return *registry;
}

}  // namespace lumora::avfoundation
