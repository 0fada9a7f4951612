/*
 * Exercises the queue with room for one item and as a rendezvous with capacity 0, from single
 * calls up to several competing threads. The sleeps give other threads time to block; a slow
 * thread does not make a correct queue fail.
 */
#include "lumora/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lumora::base {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, CapacityOneHoldsOneWaitingItem) {
  Queue<int> q(1);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_FALSE(q.TrySend(2));  // full: dropped
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(QueueTest, RendezvousSenderWaitsForReceiver) {
  Queue<int> q(0);
  EXPECT_FALSE(q.TrySend(1));  // nobody waiting
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());  // still waiting: nobody took it
  EXPECT_EQ(q.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

// TryReceive does not register as a waiting receiver, so this works because a blocking Send puts
// its item into the slot regardless and waits there for a poll to find it.
TEST(QueueTest, RendezvousWithPollingReceiver) {
  Queue<int> q(0);
  std::thread sender([&] { EXPECT_TRUE(q.Send(3)); });
  std::optional<int> got;
  while (!(got = q.TryReceive())) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*got, 3);
  sender.join();
}

TEST(QueueTest, CloseReleasesBlockedSenderAndReceiver) {
  Queue<int> full(1);
  // Fills the queue, so that the Send in s1 has to wait for room.
  ASSERT_TRUE(full.Send(1));
  Queue<int> empty(1);
  Queue<int> rendezvous(0);
  std::thread s1([&] { EXPECT_FALSE(full.Send(2)); });
  std::thread s2([&] { EXPECT_FALSE(rendezvous.Send(2)); });
  std::thread r([&] { EXPECT_EQ(empty.Receive(), std::nullopt); });
  // A thread that gets going only after the close sees the same results, since the calls check for
  // closed as well.
  std::this_thread::sleep_for(20ms);
  full.Close();
  rendezvous.Close();
  empty.Close();
  s1.join();
  s2.join();
  r.join();
  // Items queued before the close can still be taken; then nothing.
  EXPECT_EQ(full.Receive(), 1);
  // The 2 from s1 was dropped, not queued behind the 1.
  EXPECT_EQ(full.Receive(), std::nullopt);
  EXPECT_FALSE(full.TrySend(3));
  EXPECT_TRUE(full.closed());
}

TEST(QueueTest, ReceiveForTimesOut) {
  Queue<int> q(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.ReceiveFor(20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(QueueTest, ManyProducersOneConsumerLosesNothing) {
  Queue<int> q(0);
  constexpr int kPerThread = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      // Gives each producer its own range of 500 values: t = 2, i = 3 sends 1003. Together they
      // cover 0 to 1999 without overlap, so a count of 0 below means a lost item and 2 a
      // duplicate.
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(q.Send(t * kPerThread + i));
    });
  }
  std::vector<int> seen(4 * kPerThread, 0);
  for (int i = 0; i < 4 * kPerThread; ++i) ++seen[*q.Receive()];
  for (auto& p : producers) p.join();
  for (int count : seen) EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace lumora::base
