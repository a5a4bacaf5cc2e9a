// The quality test of a key's cipher: strict avalanche, measured against a
// standard stated in numbers.
//
// For sample blocks, input bits are flipped and the block is encrypted (and,
// as a second measurement, decrypted) before and after; the test counts how
// often each flip changes each output bit. It runs in three stages, each with
// its own flips:
//   1. every bit of the block flipped, one at a time;
//   2. bit 31 of every word flipped: a carry never leaves bit 31, a product's
//      bit 31 stays in itself and T and R read only low bits, so these inputs
//      are the ones the operators diffuse least;
//   3. bit 31 of two neighbouring words (w and w + 1) flipped together, which
//      no single flip shows.
//
// The standard: a key is good when, in E and in D, no pair of a flip and an
// output bit has a bias (the share of the flips that change the output bit,
// less one half) of STAGE_STANDARD[stage] or more, so 0.01 for every single
// input bit and 0.003 for bit 31 and for the neighbouring bits 31. Each stage
// takes the fewest samples that see a pair of its standard's bias with
// probability POWER; see stage_samples.
//
// A stage judges, in each direction, four figures against bounds sized from
// its sample count: the share of changed bits, the share of the worst flip,
// the bias of the worst (flip, output bit) pair and the mean square of the
// pairs' standardised deviations (chi-square per pair). A cipher whose every
// output bit changes with probability one half, independently, fails a stage
// in one direction with probability at most FALSE_ALARM, over all its looks.
//
// The plan is sequential: every stage is looked at after 1/4^(LOOKS - 1),
// ..., 1/16, 1/4 and all of its samples (at least FIRST_LOOK_MIN), each look
// and figure with its share of FALSE_ALARM (see stage_samples), and the test
// stops after the look at which a figure is out of bounds. A weak cipher is thus rejected after a few
// thousand blocks; a good one takes every sample of every stage.
//
// Sample s of a stage is the same block whatever the number of threads: its
// words come from the seed and s alone, and the counts are sums of whole
// numbers, so one key and one seed give one report.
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

// The chance that a cipher without bias fails one stage in one direction, at
// most; it is shared out evenly over the stage's looks and figures.
inline constexpr double FALSE_ALARM = 1e-4;
// The chance that a pair of the standard's bias is seen.
inline constexpr double POWER = 0.95;
inline constexpr int LOOKS = 7;
// No look takes fewer samples: the spread of the shares is measured from
// them.
inline constexpr int FIRST_LOOK_MIN = 64;
// A key shorter than this holds too few bytes to be secret.
inline constexpr std::size_t MIN_SECRET_BYTES = 16;

enum class Stage {
    ALL_BITS,   // every bit of the block flipped
    TOP_BITS,   // bit 31 of every word flipped
    TOP_PAIRS,  // bit 31 of words w and w + 1 flipped together
};
inline constexpr int STAGE_COUNT = 3;

// The smallest pair bias that each stage sees with probability POWER, in
// the order of Stage.
inline constexpr double STAGE_STANDARD[STAGE_COUNT] = {0.01, 0.003, 0.003};

// The input bits that one row of a stage flips: `first`, and `second` too
// when it is not -1. Bits are numbered 32 w + b for bit b of word w, as are
// output bits.
struct Flip {
    int first;
    int second;
};

int stage_rows(Stage stage, int words);
Flip stage_flip(Stage stage, int row);

// The figures that a direction of a stage is judged by, in the order of the
// report.
enum class Figure {
    SHARE,       // the share of the output bits that changed, over all flips
    ROW,         // the share of the output bits that the worst flip changed
    PAIR,        // of the worst pair: the share of its flips that changed it, less one half
    CHI_SQUARE,  // the sum over the pairs of (2 count - samples)^2 / samples, divided by the pairs
};
inline constexpr int FIGURE_COUNT = 4;

// One figure and the bound it was judged by: SHARE and ROW pass when
// |value - 1/2| <= bound, PAIR when |value| <= bound, CHI_SQUARE when
// value <= bound (1 is expected).
struct JudgedFigure {
    double value = 0;
    double bound = 0;
    bool passed = true;
};

struct DirectionFigures {
    bool measured = false;  // false when the test stopped before this direction was looked at
    JudgedFigure figures[FIGURE_COUNT];  // in the order of Figure
    int worst_row = 0;       // the row of the ROW figure
    int worst_pair_row = 0;  // the row and the output bit of the PAIR figure
    int worst_output = 0;
    int worst_chi_row = 0;   // the row that adds the most to the chi-square
    double entropy = 0;      // of the bytes of the outputs after a flip, in bits (at most 8); not judged
    // The diffusion map by words: for input word i and output word j, the
    // largest |bias| of the pairs from a row flipping a bit of word i (its
    // first bit) to a bit of word j, at i * words + j.
    std::vector<double> word_bias;
    // And by bit position: for bit position b of the row's first flipped bit
    // and output bit position c, the largest |bias| over the words, at
    // 32 b + c.
    std::vector<double> bit_bias;
};

bool direction_passed(const DirectionFigures& f);

struct StageFigures {
    Stage stage = Stage::ALL_BITS;
    int samples = 0;  // sample blocks taken
    int planned = 0;  // sample blocks of the whole stage; more than samples when the test stopped early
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
    std::uint64_t seed = 0;  // the stages' seeds follow from it
    StageFigures stages[STAGE_COUNT];  // in the order of Stage
    bool good = false;
};

// The seed that check draws its samples from: a hash of the cipher that the
// key's bytes give (its shape, wiring, tree, P and every round key), so that
// one key always gets one report and no public set of blocks decides.
std::uint64_t cipher_seed(const CipherDesc& desc);

// The number of sample blocks that a stage plans for a cipher of `words`
// words. The last look gives the worst pair a quarter of FALSE_ALARM (half
// to the last look, half of that to the pair), alpha = FALSE_ALARM / 4, and
// its bound at n samples is bound(n) = z(alpha / (2 pairs)) / (2 sqrt(n)),
// z(p) the normal quantile with P(Z > z) = p. A pair of bias b has a share of
// spread at most 1 / (2 sqrt(n)), so it strays beyond the bound with
// probability POWER or more when the bound lies z(1 - POWER) = 1.645 of
// those spreads below b:
//   bound(n) + 1.645 / (2 sqrt(n)) <= b
//   n >= ((z(alpha / (2 pairs)) + 1.645) / (2 b))^2,
// rounded up to a multiple of 64. Stage 1 has (32 words)^2 pairs and
// b = 0.01: 139 520 samples for 2 words, 173 312 for 31; stages 2 and 3 have
// about 32 words^2 pairs and b = 0.003: 1.26 million to 1.69 million. The
// counts are whole numbers: n grows in steps of 64 until the bound also
// keeps 2 / n from b.
int stage_samples(int words, Stage stage);

// The bound of the worst pair for a stage of `rows` flips, `bits` output bits
// and `samples` blocks, at a false alarm of `alpha`: a pair without bias has
// a share of binomial(samples, 1/2) / samples, whose tails at these counts
// are the normal's (and no heavier); over rows * bits pairs, two-sided, that
// is alpha at t = z(alpha / (2 pairs)) / (2 sqrt(samples)).
double pair_bound(int samples, int rows, int bits, double alpha);
// The upper alpha quantile of chi-square with `pairs` degrees of freedom, per
// degree of freedom (Wilson and Hilferty).
double chi_square_bound(double pairs, double alpha);
// The z with P(Z > z) = p for a standard normal Z.
double normal_quantile(double p);

struct QualityPlan {
    std::uint64_t seed = 0;
    int threads = 1;  // the samples are shared out over this many
};

// Measures the cipher of a key of key_bytes bytes; false when memory runs out.
bool measure_key_quality(const CipherDesc& desc, std::size_t key_bytes, const QualityPlan& plan, KeyQuality& out);

// The standard's line of the report, after "Standard: ".
std::string standard_text();

// The part of the verdict line after "Verdict: ": "good", or "weak: " with
// the worst finding in words and the figures out of bounds.
std::string verdict_text(const KeyQuality& quality);

// The figures and the verdict, the lines that cipher_key prints after the
// summary line.
void write_quality_report(std::FILE* out, const KeyQuality& quality);
