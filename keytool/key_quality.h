// The quality test of a key's cipher: strict avalanche, measured.
//
// For sample blocks drawn from a fixed seed, input bits are flipped one at a
// time and the block is encrypted (and, as a second measurement, decrypted)
// before and after; the test counts how often each flip changes each output
// bit. It runs in stages, each with its own flips and sample count:
//   1. every bit of the block flipped, the whole matrix of bit pairs;
//   2. bit 31 of every word flipped, with many more samples: a carry never
//      leaves bit 31, a product's bit 31 stays in itself and T and R read only
//      low bits, so these inputs are the ones the operators diffuse least.
// A stage judges, in each direction, four figures against bounds sized from
// its sample count: the share of changed bits, the share of the worst input
// bit, the bias of the worst (input bit, output bit) pair and the mean square
// of the pairs' standardised deviations (chi-square per pair). A cipher whose
// every output bit changes with probability one half, independently, fails a
// stage in one direction with probability at most FALSE_ALARM.
//
// The plan is sequential: every stage is looked at after 1/64, 1/16, 1/4 and
// all of its samples, each look with its share of FALSE_ALARM, and the test
// stops at the first figure out of bounds. A weak cipher is thus rejected
// early; a good one takes every sample of every stage.
//
// The samples follow from the cipher's shape alone and the seeds are fixed,
// so a key gets the same figures and the same verdict on every run.
//
// What the test cannot know: whether a key was kept secret or how it was
// made. It judges the cipher that the key gives, and the key's length: a key
// shorter than MIN_SECRET_BYTES is weak whatever its cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/cipher_desc.h"

inline constexpr std::uint64_t SAMPLE_SEED = 314159265;
// The chance that a cipher without bias fails one stage in one direction, at
// most; it is shared out evenly over the stage's looks and figures.
inline constexpr double FALSE_ALARM = 1e-4;
inline constexpr int LOOKS = 4;
inline constexpr int FIGURES = 4;
// A key shorter than this holds too few bytes to be secret.
inline constexpr std::size_t MIN_SECRET_BYTES = 16;
// The pair bias that the stage of bit 31 must see, for every block length.
inline constexpr double TOP_BIT_BIAS = 0.02;

enum class Stage {
    ALL_BITS,  // every bit of the block flipped
    TOP_BITS,  // bit 31 of every word flipped
};
inline constexpr int STAGE_COUNT = 2;

// The figures of one direction of one stage, with the bounds they were judged
// by. Input bits are numbered 32 w + b for bit b of word w, as are output bits.
struct DirectionFigures {
    bool measured = false;   // false when the test stopped before this direction was looked at
    double changed = 0;      // share of the output bits that changed, over all flips
    double changed_bound = 0;  // allowed |changed - 1/2|
    double worst_row = 0;    // share of the output bits that the worst input bit changed
    int worst_row_input = 0;
    double row_bound = 0;    // allowed |worst_row - 1/2| for that input bit
    double worst_bias = 0;   // of the worst pair: the share of its flips that changed it, less one half
    int worst_input = 0;
    int worst_output = 0;
    double bias_bound = 0;   // allowed |worst_bias|
    double chi_square = 0;   // sum over the pairs of (2 count - samples)^2 / samples, divided by the pairs
    double chi_square_bound = 0;  // the largest allowed; 1 is expected
    double entropy = 0;      // of the bytes of the outputs after a flip, in bits (at most 8); not judged
    bool share_passed = true;
    bool row_passed = true;
    bool bias_passed = true;
    bool chi_square_passed = true;
    // The diffusion map: for input word i and output word j, the largest
    // |bias| of the pairs from a flipped bit of word i to a bit of word j, at
    // i * words + j (words * words cells). In the stage of bit 31 only bit 31
    // of each input word is flipped.
    std::vector<double> word_bias;
};

struct StageFigures {
    Stage stage = Stage::ALL_BITS;
    int samples = 0;       // sample blocks taken
    int planned = 0;       // sample blocks of the whole stage; more than samples when the test stopped early
    std::uint64_t seed = 0;
    DirectionFigures encryption;
    DirectionFigures decryption;
};

// Everything that the test found about one key; a plain record for any caller
// (cipher_key prints it, other tools may draw it).
struct KeyQuality {
    std::size_t key_bytes = 0;
    bool too_short = false;  // the key is shorter than MIN_SECRET_BYTES; nothing was measured
    int words = 0;
    StageFigures stages[STAGE_COUNT];  // in the order of Stage
    bool good = false;
};

bool direction_passed(const DirectionFigures& f);

// The number of sample blocks that a stage plans for the cipher's shape.
int stage_samples(const CipherDesc& desc, Stage stage);

// The bounds of the figures, for a stage of `rows` flipped input bits, `bits`
// output bits and `samples` blocks, at a false alarm of `alpha` each.
// Worst pair: by Hoeffding's inequality a pair without bias strays by t or
// more with probability at most 2 exp(-2 samples t^2); over rows * bits pairs
// that is alpha at t = sqrt(ln(2 pairs / alpha) / (2 samples)).
double pair_bound(int samples, int rows, int bits, double alpha);
// The upper alpha quantile of chi-square with `pairs` degrees of freedom, per
// degree of freedom (Wilson and Hilferty).
double chi_square_bound(double pairs, double alpha);
// The z with P(Z > z) = p for a standard normal Z.
double normal_quantile(double p);

// Measures the cipher of a key of key_bytes bytes; false when memory runs out.
bool measure_key_quality(const CipherDesc& desc, std::size_t key_bytes, KeyQuality& out);

// The part of the verdict line after "Verdict: ": "good", or "weak (...)"
// with the reason.
std::string verdict_text(const KeyQuality& quality);

// The figures and the verdict, the lines that cipher_key prints after the
// summary line.
void write_quality_report(std::FILE* out, const KeyQuality& quality);
