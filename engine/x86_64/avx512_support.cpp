/*
 * Answers each support question with one cpu_has query, neither consulting the other.
 */
#include "avx512_support.h"

#include "core/cpu_features.h"

bool avx512_usable()
{
    return cpu_has(CpuFeature::AVX512);
}

bool vbmi2_usable()
{
    return cpu_has(CpuFeature::AVX512_VBMI2);
}
