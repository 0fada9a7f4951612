/*
 * Checks that the processor queries are stable, consistent with one another and in line with what
 * the kernel reports, and that builds compiled for wider instruction sets compute what the plain
 * one does. Answers are gathered before main, on several threads and again afterwards, then
 * compared as whole sets.
 */
#include "lumora/base/cpu.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumora::base {
namespace {

struct Answers {
  bool avx2, avx512, avx512dq;
  bool operator==(const Answers&) const = default;
};

Answers Ask() { return {CpuHasAVX2(), CpuHasAVX512(), CpuHasAVX512DQ()}; }

// Asked during start-up, before main, as another file's registrar would.
const Answers kAtStartUp = Ask();

TEST(CpuTest, SameAnswerAtStartUpOnEveryThreadAndEveryCall) {
  const Answers first = Ask();
  EXPECT_EQ(first, kAtStartUp);
  // One element per thread, so the concurrent writes touch separate objects; the vector is sized
  // up front and does not reallocate under the references.
  std::vector<Answers> seen(8);
  {
    // Leaving this block joins every jthread, so the writes to `seen` are finished before it is
    // read.
    std::vector<std::jthread> threads;
    for (Answers& a : seen) threads.emplace_back([&a] { a = Ask(); });
  }
  for (const Answers& a : seen) EXPECT_EQ(a, first);
  EXPECT_EQ(Ask(), first);
}

TEST(CpuTest, WiderSetsImplyNarrowerOnes) {
  // An implication written as a disjunction: it fails only when DQ is reported without the base
  // AVX-512 set.
  EXPECT_TRUE(!CpuHasAVX512DQ() || CpuHasAVX512());
#if !LUMORA_CPU_X86
  EXPECT_FALSE(CpuHasAVX2());
  EXPECT_FALSE(CpuHasAVX512());
  EXPECT_FALSE(CpuHasAVX512DQ());
#endif
}

// The kernel's own account of the processor, read independently of the compiler's runtime.
std::optional<std::set<std::string>> KernelCpuFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Only the first line beginning with "flags" is used, so one processor's list stands for all.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return std::nullopt;
}

TEST(CpuTest, AgreesWithTheKernel) {
  if (!LUMORA_CPU_X86) GTEST_SKIP() << "not an x86 processor";
  const auto flags = KernelCpuFlags();
  if (!flags) GTEST_SKIP() << "no /proc/cpuinfo flags here";
  auto has = [&](const char* f) { return flags->count(f) != 0; };
  EXPECT_EQ(CpuHasAVX2(), has("avx2"));
  EXPECT_EQ(CpuHasAVX512(), has("avx512f") && has("avx512bw") && has("avx512vl"));
  EXPECT_EQ(CpuHasAVX512DQ(), CpuHasAVX512() && has("avx512dq"));
}

// A body written once and compiled into each build, as the kernels do.
LUMORA_ALWAYS_INLINE uint32_t SumBody(const uint8_t* p, int n) {
  uint32_t s = 0;
  for (int i = 0; i < n; ++i) s += p[i];
  return s;
}
uint32_t SumPlain(const uint8_t* p, int n) { return SumBody(p, n); }
LUMORA_TARGET_AVX2 uint32_t SumAVX2(const uint8_t* p, int n) { return SumBody(p, n); }
LUMORA_TARGET_AVX512 uint32_t SumAVX512(const uint8_t* p, int n) { return SumBody(p, n); }
LUMORA_TARGET_AVX512DQ uint32_t SumAVX512DQ(const uint8_t* p, int n) { return SumBody(p, n); }

TEST(CpuTest, EachSupportedBuildRunsAndAgreesWithThePlainOne) {
  std::array<uint8_t, 1000> bytes;
  // The cast keeps the low eight bits, so values wrap: i = 7 gives 270, stored as 14.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  const int n = static_cast<int>(bytes.size());
  const uint32_t want = SumPlain(bytes.data(), n);
  struct Build {
    bool supported;
    uint32_t (*sum)(const uint8_t*, int);
  };
  for (const Build& b : {Build{CpuHasAVX2(), SumAVX2}, Build{CpuHasAVX512(), SumAVX512},
                         Build{CpuHasAVX512DQ(), SumAVX512DQ}}) {
    // Running a build the processor lacks could raise an illegal instruction, so unsupported ones
    // are passed over.
    if (b.supported) {
      EXPECT_EQ(b.sum(bytes.data(), n), want);
    }
  }
}

}  // namespace
}  // namespace lumora::base
