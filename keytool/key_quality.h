// The quality test of a key's cipher. For sample blocks drawn from a fixed
// seed, every input bit is flipped in turn and the block encrypted (and, as
// a second measurement, decrypted) before and after; the test counts the
// output bits that changed. A cipher passes when in both directions
//   - the share of changed bits lies within 50 % +- 0.5 %, and
//   - no (input bit, output bit) pair strays from changing half of the time
//     by more than avalanche_bound(samples, words).
// The sample count follows from the cipher's shape alone, and the seed is
// fixed, so a key gets the same figures and the same verdict on every run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/cipher_desc.h"

inline constexpr std::uint64_t SAMPLE_SEED = 314159265;
inline constexpr double SHARE_TOLERANCE = 0.005;
// The chance that a cipher whose every output bit changes with probability
// one half fails the avalanche bound, in one direction, at most.
inline constexpr double FALSE_ALARM = 1e-4;
inline constexpr int MIN_SAMPLES = 64;
inline constexpr int MAX_SAMPLES = 2048;
inline constexpr int SCREEN_SAMPLES = 64;

struct DirectionFigures {
    double changed;      // share of the output bits that changed, over all flips
    double worst_bias;   // of the worst pair: the share of its flips that changed it, less one half
    int worst_input;     // bits are numbered 32 w + b for bit b of word w
    int worst_output;
    double entropy;      // of the bytes of the outputs after a flip, in bits (at most 8)
    bool share_passed;
    bool bias_passed;
    // Kept only when asked for (KeepPairs::YES): the bias of every pair,
    // 32 words x 32 words entries, pair (i, j) at i * 32 words + j.
    std::vector<float> pair_bias;
};

struct KeyQuality {
    int samples;  // sample blocks, each with every one of its bits flipped
    std::uint64_t seed;
    double bias_bound;
    DirectionFigures encryption;
    DirectionFigures decryption;
    bool decryption_measured;  // false when the measurement stopped at a weak encryption
    bool good;
};

// What a round costs: the operators of F that see the data word (the others
// depend on the round key alone and fold into constants), the key xor and
// the mix.
int round_cost(const CipherDesc& desc);

// The number of sample blocks for the cipher's shape: as many as fit a fixed
// amount of work, between MIN_SAMPLES and MAX_SAMPLES.
int sample_count(const CipherDesc& desc);

// The largest bias of a pair that a good cipher shows, for `samples` blocks
// of `words` words: by Hoeffding's inequality a pair of a cipher without
// bias strays by t or more with probability at most 2 exp(-2 samples t^2);
// over all (32 words)^2 pairs that is FALSE_ALARM at
// t = sqrt(ln(2 pairs / FALSE_ALARM) / (2 samples)).
double avalanche_bound(int samples, int words);

enum class QualityScope {
    BOTH,             // E and D
    STOP_AT_WEAK_E,   // D only when E passed (enough for a verdict)
};

enum class KeepPairs { NO, YES };

// Measures the cipher; false when memory runs out.
bool measure_key_quality(const CipherDesc& desc, KeyQuality& out, QualityScope scope = QualityScope::BOTH,
                         KeepPairs keep = KeepPairs::NO);

// A first look at a candidate key: E alone over SCREEN_SAMPLES sample blocks,
// against the bounds for that count. A cipher without bias fails it with
// probability at most FALSE_ALARM, and most weak ciphers fail it already.
// False when memory runs out.
bool screen_key(const CipherDesc& desc, bool& promising);

// The verdict line without its line feed: "Verdict: good" or
// "Verdict: weak (... out of bounds)".
std::string quality_verdict(const KeyQuality& quality);

// The figures and the verdict, the lines that cipher_key prints after the
// summary line.
void write_quality_report(std::FILE* out, const KeyQuality& quality);
