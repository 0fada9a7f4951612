// Run-time choice of a vector build of a kernel.
//
// A hot loop is written once as an always-inline body and compiled into one function per
// instruction set, each marked with one of the target macros below; at run time the caller picks
// the widest build whose query is true. A build may be called only where its query is true.
//
// The queries are safe to call from any thread and from another file's start-up code: each fills
// in the processor model itself first and caches its answer, so every call gives the same answer.
// On other than x86 processors every query is false and the target macros expand to nothing.
//
// On arm64 the vector unit (Advanced SIMD, "NEON") is part of the base instruction set, so its
// builds need neither a query nor a target attribute: they are compiled where LUMORA_CPU_NEON is
// 1 and always used there.
#pragma once

// Forces a helper body into each build that calls it, so that it is compiled for that build's
// instruction set. Stands where `inline` would.
#if defined(__GNUC__)
#define LUMORA_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define LUMORA_ALWAYS_INLINE inline
#endif

// 1 where the vector builds below exist (x86-64 and 32-bit x86), else 0.
#if defined(__x86_64__) || defined(__i386__)
#define LUMORA_CPU_X86 1
#else
#define LUMORA_CPU_X86 0
#endif

// 1 on arm64, where <arm_neon.h> is always available, else 0.
#if defined(__aarch64__)
#define LUMORA_CPU_NEON 1
#else
#define LUMORA_CPU_NEON 0
#endif

// Target attributes of the vector builds, each matching the query of the same name.
#if LUMORA_CPU_X86
#define LUMORA_TARGET_AVX2 __attribute__((target("avx2")))
#define LUMORA_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#define LUMORA_TARGET_AVX512DQ __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))
#else
#define LUMORA_TARGET_AVX2
#define LUMORA_TARGET_AVX512
#define LUMORA_TARGET_AVX512DQ
#endif

namespace lumora::base {

// AVX2.
[[nodiscard]] bool CpuHasAVX2();
// AVX-512 foundation with the byte/word and vector-length extensions (F, BW, VL).
[[nodiscard]] bool CpuHasAVX512();
// The set of `CpuHasAVX512` and the doubleword/quadword extension (F, BW, VL, DQ).
[[nodiscard]] bool CpuHasAVX512DQ();

}  // namespace lumora::base
