// A slow, independent judge of a cipher's diffusion, for the tests of
// cipher_key and for measuring its error rates. It shares nothing with the
// quality test but the definition of the cipher: it runs the reference E and
// D of the core one block at a time, draws its blocks from its own generator
// (xoshiro256**, one stream per chunk of samples, so that the thread count
// changes nothing), counts every bit pair with plain loops, and judges with
// normal bounds and its own sample counts and looks.
//
// It measures parts, each a set of flips over its own samples, in E and D:
//   "every bit": each input bit alone;
//   "bit b" for b in JudgePlan::bits: bit b of each word alone;
//   "bits 30+31": bits 30 and 31 of each word together;
//   "bit 31 of words w and w+1": bit 31 of two neighbouring words together.
// Each part, in each direction, is judged by four tests, each with a false
// alarm of JUDGE_ALPHA / LOOK_COUNT per look for a cipher whose output bits
// change independently with probability one half:
//   - the share of changed bits (binomial, two-sided);
//   - the share of each flip's row (Bonferroni over the rows);
//   - every bit pair (Bonferroni over the pairs);
//   - the sum over the pairs of their squared z-scores, against chi-square
//     by its normal approximation.
// It looks at its counts after 1/16, 1/4 and all of the samples and stops
// after the first look where a test fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cipher_desc.h"

namespace test {

// E (encrypt) or D of `count` blocks in place, one after the other; the
// judge's own is the core's reference, block by block, and a search for keys
// may give a faster one.
using BlockTransform = void (*)(const void* context, bool encrypt, std::uint32_t* blocks, std::size_t count);

struct JudgePlan {
    int all_samples = 8192;  // of the part "every bit"; 0 leaves it out
    int top_samples = 131072;  // of each other part
    std::vector<int> bits = {31, 30, 16, 23, 15, 7};  // the single bits of a word flipped in parts of their own
    bool bits_30_31 = true;
    bool neighbours = true;
    std::uint64_t seed = 0x6a75646765;
    int threads = 4;
    BlockTransform transform = nullptr;  // null: the reference E and D
    const void* context = nullptr;
};

// The largest (bias, place) that the judge saw in one part and direction.
struct JudgePart {
    std::string name;      // as above
    char direction;        // 'E' or 'D'
    int samples = 0;
    double worst_bias = 0;  // of the worst pair: its share of changes less one half
    int worst_row = 0;      // the flip's row (for "every bit" the input bit, else the word)
    int worst_output = 0;
    bool failed = false;
};

struct JudgeVerdict {
    bool weak = false;
    std::string reason;   // the failed tests of the last look: direction, part, test, figure; "; " between
    std::vector<JudgePart> parts;
    double worst_z = 0;   // the largest |z| of a pair over everything measured, in standard deviations
    double margin = 0;    // the smallest gap, in standard deviations, between a test's figure and its bound
};

inline constexpr double JUDGE_ALPHA = 1e-4;

JudgeVerdict judge_avalanche(const CipherDesc& desc, const JudgePlan& plan = {});

// The part of a verdict with the largest |worst_bias| among those whose name
// starts with `prefix`; null when there is none.
const JudgePart* worst_part(const JudgeVerdict& v, const std::string& prefix);

}  // namespace test
