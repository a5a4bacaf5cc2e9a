/*
 * Answers feature questions from a source fixed at build time: the C library's processor table
 * where its header exists, CPUID and the compiler's check on other x86-64 builds, and a plain no
 * elsewhere. Without the table, the AVX-512 answers combine instruction bits with the register
 * state that the system has enabled, and are worked out once, on first use.
 */
#include "cpu_features.h"

// The C library's header is written for C: its `_Bool` is `bool` here.
#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#undef _Bool
#define CIPHER_LIBC_CPU_TABLE 1
#endif
#endif

#if defined(__x86_64__) && !defined(CIPHER_LIBC_CPU_TABLE)
#include <cpuid.h>

#include <cstdint>

namespace {

// CPUID leaf 7, EBX: F (16), DQ (17), BW (30), VL (31); ECX: VBMI2 (6).
constexpr unsigned AVX512_FEATURES = 1u << 16 | 1u << 17 | 1u << 30 | 1u << 31;
constexpr unsigned VBMI2_FEATURE = 1u << 6;
// CPUID leaf 1, ECX: the system has enabled XGETBV.
constexpr unsigned OSXSAVE = 1u << 27;
// XCR0: SSE (1), AVX (2), the mask registers (5), the upper halves of
// zmm0-15 (6) and zmm16-31 (7).
constexpr std::uint64_t ZMM_STATE = 1u << 1 | 1u << 2 | 1u << 5 | 1u << 6 | 1u << 7;

bool avx512_check()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || (b & AVX512_FEATURES) != AVX512_FEATURES)
        return false;
    // XGETBV raises an invalid-opcode fault while OSXSAVE is clear, so this test has to come
    // before it.
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & OSXSAVE) == 0)
        return false;
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    const std::uint64_t xcr0 = static_cast<std::uint64_t>(high) << 32 | low;
    // All five bits must be set (mask 0xE6): a system that enables only x87, SSE and AVX state
    // reads 0x7, which leaves 0x6 and fails.
    return (xcr0 & ZMM_STATE) == ZMM_STATE;
}

bool avx512_usable()
{
    static const bool usable = avx512_check();
    return usable;
}

bool vbmi2_check()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The VBMI2 bit says nothing about saved registers, so avx512_usable must hold too.
    return avx512_usable() && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (c & VBMI2_FEATURE) != 0;
}

}  // namespace
#endif

bool cpu_has(CpuFeature feature)
{
#if defined(CIPHER_LIBC_CPU_TABLE)
    switch (feature) {
    case CpuFeature::AVX2: return CPU_FEATURE_ACTIVE(AVX2);
    case CpuFeature::BMI: return CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2);
    case CpuFeature::AVX512:
        return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512DQ) && CPU_FEATURE_ACTIVE(AVX512BW) &&
               CPU_FEATURE_ACTIVE(AVX512VL);
    case CpuFeature::AVX512_VBMI2: return cpu_has(CpuFeature::AVX512) && CPU_FEATURE_ACTIVE(AVX512_VBMI2);
    }
    // Reached only by a value outside the enumerators.
    return false;
#elif defined(__x86_64__)
    switch (feature) {
    case CpuFeature::AVX2: return __builtin_cpu_supports("avx2");
    case CpuFeature::BMI: return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    case CpuFeature::AVX512: return avx512_usable();
    case CpuFeature::AVX512_VBMI2: {
        static const bool usable = vbmi2_check();
        return usable;
    }
    }
    return false;
#else
    (void)feature;
    return false;
#endif
}
