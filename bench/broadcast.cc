// How long a broadcaster reader that waits for an item takes to return it once it is published:
// 9 readers on 9 threads share one source, so for every item one of them produces it and 8 wait
// (the argument; with 1, two readers take turns, which tells a herd of wakes from the machine).
// The source takes 1 ms per item (a camera that delivers at 1 kHz), notes the time just before it
// returns, and each of the 8 waiters notes the time its Read returned; the counters p50_us and
// p99_us are percentiles of those differences over every item and waiter of the run.
//
// BM_CondVarReference is the same handover done the textbook way, a mutex and a condition
// variable notified to all 8 waiters, measured in the same run. BM_TimedSleepReference measures
// the machine itself: 8 threads sleeping 1 ms at a time, and how late each sleep returns, which
// is what any reader that sleeps until it is woken pays at best. BM_SpinReference is the floor of
// any design on this machine: 8 threads that never sleep, each spinning on the word the producer
// stores, so only the machine (a hypervisor taking a virtual CPU away, say) can make them late.
// cpu_us_per_item is the CPU time of the whole process per item (all threads), what spinning
// costs. first_p50_us and last_p50_us are the medians, over the items, of the first and the last
// of the waiters to return each item: their gap is what waking the waiters one after another
// costs.
//
// Run with --benchmark_repetitions=N (and --benchmark_enable_random_interleaving=true on a busy
// machine).
#include "lumora/pkg/io/broadcast.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "lumora/base/wake.h"

namespace {

using namespace lumora;
using Clock = std::chrono::steady_clock;

constexpr int kWaiters = 8;  // of the reference sleeps
constexpr int64_t kItems = 300;
constexpr auto kProduceTime = std::chrono::milliseconds(1);

int64_t processCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The CPU time of the whole process since `cpuBefore`, per item produced.
void reportCpuPerItem(benchmark::State& state, int64_t cpuBefore) {
  state.counters["cpu_us_per_item"] = static_cast<double>(processCpuNs() - cpuBefore) / 1000.0 /
                                      static_cast<double>(kItems * state.iterations());
}

void reportPercentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us.empty() ? 0.0 : us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.empty() ? 0.0 : us.back();
  state.counters["samples"] = static_cast<double>(us.size());
}

// got[i]: the (item, time returned) pairs of waiter i. Adds every latency to `all`, and for each
// item the earliest and the latest to `first` and `last`.
void collect(const std::vector<std::vector<std::pair<int64_t, int64_t>>>& got,
             const std::vector<std::atomic<int64_t>>& published, std::vector<double>& all,
             std::vector<double>& first, std::vector<double>& last) {
  std::vector<double> lo(published.size(), -1), hi(published.size(), -1);
  for (const auto& list : got) {
    for (auto [item, at] : list) {
      const double us = static_cast<double>(at - published[item].load()) / 1000.0;
      all.push_back(us);
      if (lo[item] < 0 || us < lo[item]) lo[item] = us;
      hi[item] = std::max(hi[item], us);
    }
  }
  for (size_t n = 0; n < lo.size(); ++n) {
    if (lo[n] < 0) continue;
    first.push_back(lo[n]);
    last.push_back(hi[n]);
  }
}

void reportFirstAndLast(benchmark::State& state, std::vector<double>& first,
                        std::vector<double>& last) {
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["first_p50_us"] = median(first);
  state.counters["last_p50_us"] = median(last);
}

thread_local int threadIndex = -1;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void BM_BroadcasterWakeLatency(benchmark::State& state) {
  const int waiters = static_cast<int>(state.range(0));
  std::vector<double> latencies, first, last;
  const int64_t cpuBefore = processCpuNs();
  for (auto _ : state) {
    // published[n]: when item n left the source; producer[n]: which reader's thread read it.
    std::vector<std::atomic<int64_t>> published(kItems + 1);
    std::vector<std::atomic<int>> producer(kItems + 1);
    std::atomic<int64_t> reads{0};
    io::ReaderPtr source = io::NewReaderFunc([&]() -> io::ReadResult {
      const int64_t n = reads.fetch_add(1);
      if (n >= kItems) return {io::Value{}, NoRelease, io::ErrEOF};
      std::this_thread::sleep_for(kProduceTime);
      producer[n].store(threadIndex, std::memory_order_relaxed);
      published[n].store(nowNs(), std::memory_order_release);
      return {io::Value{n}, NoRelease, {}};
    });
    io::BroadcasterPtr b = io::NewBroadcaster(source);
    std::vector<io::ReaderPtr> readers;
    for (int i = 0; i <= waiters; ++i) readers.push_back(b->NewReader(nullptr));
    std::vector<std::vector<std::pair<int64_t, int64_t>>> got(waiters + 1);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i <= waiters; ++i) {
        threads.emplace_back([&, i] {
          threadIndex = i;
          for (;;) {
            io::ReadResult r = readers[i]->Read();
            const int64_t at = nowNs();
            if (r.err) return;
            const int64_t item = std::any_cast<int64_t>(r.value);
            if (producer[item].load(std::memory_order_relaxed) != i) got[i].emplace_back(item, at);
          }
        });
      }
    }
    collect(got, published, latencies, first, last);
  }
  reportCpuPerItem(state, cpuBefore);
  reportPercentiles(state, latencies);
  reportFirstAndLast(state, first, last);
}
BENCHMARK(BM_BroadcasterWakeLatency)
    ->Arg(8)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CondVarReference(benchmark::State& state) {
  const int waiters = static_cast<int>(state.range(0));
  std::vector<double> latencies;
  const int64_t cpuBefore = processCpuNs();
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int64_t latest = -1;
    int64_t publishedAt = 0;
    std::vector<std::vector<double>> got(waiters);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&, i] {
          int64_t want = 0;
          while (want < kItems) {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return latest >= want; });
            const int64_t at = nowNs();
            got[i].push_back(static_cast<double>(at - publishedAt) / 1000.0);
            want = latest + 1;
          }
        });
      }
      for (int64_t n = 0; n < kItems; ++n) {
        std::this_thread::sleep_for(kProduceTime);
        {
          std::lock_guard lock(mu);
          latest = n;
          publishedAt = nowNs();
        }
        cv.notify_all();
      }
    }
    for (const auto& list : got) latencies.insert(latencies.end(), list.begin(), list.end());
  }
  reportCpuPerItem(state, cpuBefore);
  reportPercentiles(state, latencies);
}
BENCHMARK(BM_CondVarReference)
    ->Arg(8)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TimedSleepReference(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    std::vector<std::vector<double>> got(kWaiters);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
          for (int64_t n = 0; n < kItems; ++n) {
            const int64_t due = nowNs() + std::chrono::nanoseconds(kProduceTime).count();
            std::this_thread::sleep_for(kProduceTime);
            got[i].push_back(static_cast<double>(nowNs() - due) / 1000.0);
          }
        });
      }
    }
    for (const auto& list : got) latencies.insert(latencies.end(), list.begin(), list.end());
  }
  reportPercentiles(state, latencies);
}
BENCHMARK(BM_TimedSleepReference)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpinReference(benchmark::State& state) {
  std::vector<double> latencies, first, last;
  const int64_t cpuBefore = processCpuNs();
  for (auto _ : state) {
    std::vector<std::atomic<int64_t>> published(kItems);
    std::atomic<int64_t> latest{-1};
    std::vector<std::vector<std::pair<int64_t, int64_t>>> got(kWaiters);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
          for (int64_t want = 0; want < kItems;) {
            const int64_t n = latest.load(std::memory_order_acquire);
            if (n < want) {
              lumora::base::CpuRelax();
              continue;
            }
            got[i].emplace_back(n, nowNs());
            want = n + 1;
          }
        });
      }
      for (int64_t n = 0; n < kItems; ++n) {
        std::this_thread::sleep_for(kProduceTime);
        published[n].store(nowNs(), std::memory_order_relaxed);
        latest.store(n, std::memory_order_release);
      }
    }
    collect(got, published, latencies, first, last);
  }
  reportCpuPerItem(state, cpuBefore);
  reportPercentiles(state, latencies);
  reportFirstAndLast(state, first, last);
}
BENCHMARK(BM_SpinReference)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
