#include "avx512_support.h"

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

bool check()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || (b & AVX512_FEATURES) != AVX512_FEATURES)
        return false;
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & OSXSAVE) == 0)
        return false;
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    const std::uint64_t xcr0 = static_cast<std::uint64_t>(high) << 32 | low;
    return (xcr0 & ZMM_STATE) == ZMM_STATE;
}

bool check_vbmi2()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    return avx512_usable() && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (c & VBMI2_FEATURE) != 0;
}

}  // namespace

bool avx512_usable()
{
    static const bool usable = check();
    return usable;
}

bool vbmi2_usable()
{
    static const bool usable = check_vbmi2();
    return usable;
}
