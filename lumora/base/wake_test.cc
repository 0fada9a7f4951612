#include "lumora/base/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace lumora::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each wait below would last a minute if it did not return for the reason the test names; the
// test gives it 20 s.
constexpr auto kLong = seconds(60);
constexpr auto kGrace = seconds(20);

TEST(WakeTest, WaitReturnsAtOnceWhenTheWordAlreadyChanged) {
  std::atomic<uint32_t> word{7};
  auto waited = std::async(std::launch::async, [&] { WaitFor(word, 6, kLong); });
  EXPECT_EQ(waited.wait_for(kGrace), std::future_status::ready);
}

TEST(WakeTest, WaitEndsAtItsTimeoutWithoutNews) {
  std::atomic<uint32_t> word{7};
  auto waited = std::async(std::launch::async, [&] { WaitFor(word, 7, milliseconds(10)); });
  EXPECT_EQ(waited.wait_for(kGrace), std::future_status::ready);
}

TEST(WakeTest, WakeAllEndsEverySleeperAfterTheWordChanged) {
  std::atomic<uint32_t> word{0};
  std::atomic<int> done{0};
  std::vector<std::future<void>> sleepers;
  for (int i = 0; i < 4; ++i) {
    sleepers.push_back(std::async(std::launch::async, [&] {
      while (word.load() == 0) WaitFor(word, 0, kLong);
      ++done;
    }));
  }
  // Sleepers that are not asleep yet see the new word and return without sleeping.
  std::this_thread::sleep_for(milliseconds(20));
  word.store(1);
  WakeAll(word);
  for (auto& s : sleepers) EXPECT_EQ(s.wait_for(kGrace), std::future_status::ready);
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
}  // namespace lumora::base
