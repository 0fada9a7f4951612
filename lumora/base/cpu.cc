#include "lumora/base/cpu.h"

namespace lumora::base {
namespace {

struct Features {
  bool avx2 = false;
  bool avx512 = false;
  bool avx512dq = false;
};

// Detected once for all queries, so the processor model is filled in by one thread only. It is
// filled in here because a caller in start-up code may run before the runtime's own start-up
// code has done so.
const Features& Detect() {
  static const Features features = [] {
    Features f;
#if LUMORA_CPU_X86
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2") != 0;
    f.avx512 = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512vl") != 0;
    f.avx512dq = f.avx512 && __builtin_cpu_supports("avx512dq") != 0;
#endif
    return f;
  }();
  return features;
}

}  // namespace

bool CpuHasAVX2() { return Detect().avx2; }
bool CpuHasAVX512() { return Detect().avx512; }
bool CpuHasAVX512DQ() { return Detect().avx512dq; }

}  // namespace lumora::base
