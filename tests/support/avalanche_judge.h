// A slow, independent judge of a cipher's diffusion, for the tests of
// cipher_key and for measuring its error rates. It shares nothing with the
// quality test but the definition of the cipher: it runs the reference E and
// D of the core one block at a time, draws its blocks from its own generator
// (xoshiro256**), counts every bit pair with plain loops, and judges with
// normal bounds where the quality test uses Hoeffding's and with its own
// sample counts.
//
// For each direction it flips, over `all_samples` blocks, every input bit,
// and over `top_samples` other blocks only bit 31 of every word. Each part
// is judged by four tests, each with a false alarm of ALPHA for a cipher
// whose output bits change independently with probability one half:
//   - the share of changed bits (binomial, two-sided);
//   - the share of each input bit's row (Bonferroni over the rows);
//   - every bit pair (Bonferroni over the pairs);
//   - the sum over the pairs of their squared z-scores, against chi-square
//     by its normal approximation.
// It looks at its counts after 1/16, 1/4 and all of the samples, each look
// with a third of ALPHA, and stops after the first look where a test fails.
#pragma once

#include <cstdint>
#include <string>

#include "core/cipher_desc.h"

namespace test {

struct JudgePlan {
    int all_samples = 8192;
    int top_samples = 131072;
    std::uint64_t seed = 0x6a75646765;
};

struct JudgeVerdict {
    bool weak = false;
    std::string reason;   // the failed tests of the last look: direction, part, test, figure; "; " between
    bool failed[2][2][4] = {};  // by direction (E, D), part (every bit, bit 31) and test (share, row, pair, chi-square)
    double worst_z = 0;   // the largest |z| of a pair over everything measured, in standard deviations
    double margin = 0;    // the smallest gap, in standard deviations, between a test's figure and its bound
};

inline constexpr double JUDGE_ALPHA = 1e-4;

JudgeVerdict judge_avalanche(const CipherDesc& desc, const JudgePlan& plan = {});

}  // namespace test
