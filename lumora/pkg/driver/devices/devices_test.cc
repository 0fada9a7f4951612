// The process-wide registry, seen from a program that names no device implementation.
#include "lumora/pkg/driver/devices/devices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lumora/pkg/driver/filter.h"
#include "lumora/pkg/driver/manager.h"

namespace lumora::driver {
namespace {

class Dummy final : public Adapter, public VideoRecorder {
 public:
  Error Open() override { return {}; }
  Error Close() override { return {}; }
  std::vector<prop::Media> Properties() override { return {}; }
  Expected<video::ReaderPtr> VideoRecord(prop::Media) override {
    return Unexpected(NewError("no"));
  }
};

// Registers during start-up, as a program's own device implementation may.
const bool registered_at_startup = [] {
  return manager().Register(std::make_shared<Dummy>(), {"early", "startup-test", 0}).ok();
}();

// Nothing is listed before main: the virtual microphone named only now, before the first query, is
// registered by that query.
TEST(ProcessRegistry, RegistersTheDevicesAtTheFirstQuery) {
  setenv("LUMORA_VIRTUAL_MICROPHONE", "1", 1);
  std::vector<DriverPtr> mics = manager().Query(FilterDeviceType("microphone"));
  unsetenv("LUMORA_VIRTUAL_MICROPHONE");
  std::vector<std::string> labels;
  for (const DriverPtr& d : mics) labels.push_back(d->Info().Label);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "lumora-virtual-microphone"), labels.end());
}

TEST(ProcessRegistry, TakesStartUpRegistrations) {
  EXPECT_TRUE(registered_at_startup);
  EXPECT_EQ(&manager(), &manager());
  std::vector<DriverPtr> early = manager().Query(FilterDeviceType("startup-test"));
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0]->Info().Label, "early");
}

// The cameras are found by the query itself: one that appears after start is there at the next
// query, and one that goes away has left by the query after.
TEST(ProcessRegistry, FindsCamerasWhenQueried) {
  auto cameras = [] {
    return manager().Query(
        FilterAnd({FilterDeviceType("camera"), FilterLabel("lumora-virtual-camera")}));
  };
  unsetenv("LUMORA_VIRTUAL_CAMERA");
  EXPECT_TRUE(cameras().empty());
  setenv("LUMORA_VIRTUAL_CAMERA", "1", 1);
  std::vector<DriverPtr> found = cameras();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(AsVideoRecorder(found[0]), nullptr);
  EXPECT_EQ(cameras()[0]->ID(), found[0]->ID()) << "a camera that stays keeps its driver";
  unsetenv("LUMORA_VIRTUAL_CAMERA");
  EXPECT_TRUE(cameras().empty());
}

}  // namespace
}  // namespace lumora::driver
