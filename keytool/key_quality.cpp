#include "key_quality.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <new>
#include <random>

#include "engine/block_engine.h"

namespace {

// The work of a stage, in operations of a round on one block: for each
// sample, the rounds of the flipped blocks and the counting of their
// changes, each output word of which costs about as much as COUNT_COST
// operations of a round (measured on x86-64 with AVX2). The stage of every
// bit gets as many samples as fit, between ALL_BITS_MIN and ALL_BITS_MAX;
// the stage of bit 31 at least as many as it needs to see TOP_BIT_BIAS.
constexpr double STAGE_WORK = 2147483648.0;
constexpr double COUNT_COST = 80.0;
constexpr int ALL_BITS_MIN = 256;
constexpr int ALL_BITS_MAX = 4096;
constexpr int TOP_BITS_MAX_FACTOR = 4;
// The first look takes 1/4^(LOOKS - 1) of the samples: sample counts are
// multiples of this.
constexpr int LOOK_UNIT = 1 << (2 * (LOOKS - 1));
// No look takes fewer samples: the spread of the shares is measured from
// them.
constexpr int FIRST_LOOK_MIN = 64;
// The stage of bit 31 sees a pair of bias TOP_BIT_BIAS with probability at
// least 95 %: the bound lies this many standard deviations of the pair's
// share below it.
constexpr double POWER_Z = 1.645;

constexpr double ALPHA = FALSE_ALARM / (LOOKS * FIGURES);

// Whether the subtree at `position` depends on d; leaf counts the leaves met.
bool depends_on_data(const CipherDesc& desc, int position, int& leaf, int& data_nodes)
{
    if (position >= desc.funcsize - 1)
        return desc.node_list[leaf++].leaf == 1;
    const bool left = depends_on_data(desc, 2 * position + 1, leaf, data_nodes);
    const bool right = depends_on_data(desc, 2 * position + 2, leaf, data_nodes);
    data_nodes += left || right ? 1 : 0;
    return left || right;
}

// What a round costs: the operators of F that see the data word (the others
// depend on the round key alone and fold into constants), the key xor and
// the mix.
int round_cost(const CipherDesc& desc)
{
    int leaf = 0, data_nodes = 0;
    depends_on_data(desc, 0, leaf, data_nodes);
    return data_nodes + 2;
}

int stage_rows(Stage stage, int words)
{
    return stage == Stage::ALL_BITS ? 32 * words : words;
}

// The input bit that row r of a stage flips.
int row_input(Stage stage, int r)
{
    return stage == Stage::ALL_BITS ? r : 32 * r + 31;
}

// The counts of one direction of one stage. Pair (r, j), flipping the input
// bit of row r and looking at output bit j, is counted at r * bits + j. The
// changes of up to 255 samples gather first in bit-sliced counters, one bit
// plane of each count per word of a row, which add a whole changed word in a
// few operations; they then go into the pairs' counts.
constexpr int PLANES = 8;
constexpr int PENDING_LIMIT = (1 << PLANES) - 1;

struct Counts {
    Stage stage;
    int words;
    int rows;
    int bits;
    int samples = 0;
    std::mt19937_64 rng;
    std::unique_ptr<std::uint32_t[]> pairs;
    std::unique_ptr<std::uint32_t[]> planes;  // row r, plane p, word k at (r * PLANES + p) * words + k
    int pending = 0;
    // Changed bits per sample, of each row and of the whole sample: sums and
    // sums of squares, for the spread of the shares.
    std::unique_ptr<std::uint64_t[]> row_sum;
    std::unique_ptr<std::uint64_t[]> row_square;
    std::uint64_t total_sum = 0;
    std::uint64_t total_square = 0;
    // The bytes of the outputs by value, one table for each place in a word
    // so that counting one byte need not wait for the count of the last.
    std::uint64_t freq[4][256] = {};
};

bool allocate(Counts& c, Stage stage, int words, std::uint64_t seed)
{
    c.stage = stage;
    c.words = words;
    c.rows = stage_rows(stage, words);
    c.bits = 32 * words;
    c.rng.seed(seed);
    const std::size_t rows = static_cast<std::size_t>(c.rows);
    const std::size_t w = static_cast<std::size_t>(words);
    c.pairs.reset(new (std::nothrow) std::uint32_t[rows * 32 * w]());
    c.planes.reset(new (std::nothrow) std::uint32_t[rows * PLANES * w]());
    c.row_sum.reset(new (std::nothrow) std::uint64_t[rows]());
    c.row_square.reset(new (std::nothrow) std::uint64_t[rows]());
    return c.pairs && c.planes && c.row_sum && c.row_square;
}

void flush(Counts& c)
{
    const std::size_t w = static_cast<std::size_t>(c.words);
    for (int r = 0; r < c.rows; ++r) {
        std::uint32_t* planes = c.planes.get() + static_cast<std::size_t>(r) * PLANES * w;
        std::uint32_t* row = c.pairs.get() + static_cast<std::size_t>(r) * static_cast<std::size_t>(c.bits);
        for (std::size_t k = 0; k < w; ++k)
            for (int b = 0; b < 32; ++b) {
                unsigned n = 0;
                for (int p = 0; p < PLANES; ++p)
                    n |= ((planes[static_cast<std::size_t>(p) * w + k] >> b) & 1u) << p;
                row[32 * k + static_cast<std::size_t>(b)] += n;
            }
        std::fill(planes, planes + PLANES * w, 0u);
    }
    c.pending = 0;
}

// One sample: the block, then the block with the input bit of each row flipped.
void fill_flips(std::uint32_t* blocks, const std::uint32_t* sample, const Counts& c)
{
    const std::size_t w = static_cast<std::size_t>(c.words);
    std::copy(sample, sample + w, blocks);
    for (int r = 0; r < c.rows; ++r) {
        std::uint32_t* b = blocks + (1 + static_cast<std::size_t>(r)) * w;
        std::copy(sample, sample + w, b);
        const int input = row_input(c.stage, r);
        b[input / 32] ^= 1u << (input % 32);
    }
}

void count_sample(Counts& c, const std::uint32_t* outputs)
{
    const std::size_t w = static_cast<std::size_t>(c.words);
    const std::uint32_t* base = outputs;
    std::uint64_t total = 0;
    for (int r = 0; r < c.rows; ++r) {
        const std::uint32_t* out = outputs + (1 + static_cast<std::size_t>(r)) * w;
        std::uint32_t* planes = c.planes.get() + static_cast<std::size_t>(r) * PLANES * w;
        // Adds the changed bits of the row's words, plane by plane, as long
        // as any carry is left; each plane is one loop over the words.
        std::uint32_t carry[MAX_WORDS];
        std::uint64_t changed = 0;
        for (std::size_t k = 0; k < w; ++k) {
            carry[k] = out[k] ^ base[k];
            changed += static_cast<std::uint64_t>(std::popcount(carry[k]));
        }
        c.row_sum[r] += changed;
        c.row_square[r] += changed * changed;
        total += changed;
        for (std::size_t p = 0; p < PLANES; ++p) {
            std::uint32_t* plane = planes + p * w;
            std::uint32_t left = 0;
            for (std::size_t k = 0; k < w; ++k) {
                const std::uint32_t next = plane[k] & carry[k];
                plane[k] ^= carry[k];
                carry[k] = next;
                left |= next;
            }
            if (left == 0)
                break;
        }
        for (std::size_t k = 0; k < w; ++k)
            for (int byte = 0; byte < 4; ++byte)
                ++c.freq[byte][(out[k] >> (8 * byte)) & 0xffu];
    }
    c.total_sum += total;
    c.total_square += total * total;
    ++c.samples;
    if (++c.pending == PENDING_LIMIT)
        flush(c);
}

// Samples go through the engine together, at least this many blocks at a
// time, so that the lanes of the last call of a sample are seldom empty.
constexpr std::size_t BATCH_BLOCKS = 1024;

// Takes samples until there are `samples`; false when memory runs out.
bool extend(const BlockEngine& engine, Direction direction, Counts& c, int samples)
{
    const std::size_t w = static_cast<std::size_t>(c.words);
    const std::size_t per_sample = 1 + static_cast<std::size_t>(c.rows);
    const std::size_t group = (BATCH_BLOCKS + per_sample - 1) / per_sample;
    std::unique_ptr<std::uint32_t[]> blocks(new (std::nothrow) std::uint32_t[group * per_sample * w]);
    if (!blocks)
        return false;
    std::uint32_t sample[MAX_WORDS];
    while (c.samples < samples) {
        const std::size_t n = std::min(group, static_cast<std::size_t>(samples - c.samples));
        for (std::size_t s = 0; s < n; ++s) {
            for (std::size_t k = 0; k < w; ++k)
                sample[k] = static_cast<std::uint32_t>(c.rng() >> 32);
            fill_flips(blocks.get() + s * per_sample * w, sample, c);
        }
        engine_transform_independent(engine, direction, blocks.get(), n * per_sample);
        for (std::size_t s = 0; s < n; ++s)
            count_sample(c, blocks.get() + s * per_sample * w);
    }
    flush(c);
    return true;
}

// The standard deviation of the mean of n values whose sum and sum of squares
// are given, or `floor` when that is larger: the spread that a share of
// independent bits would have.
double spread_of_mean(double sum, double square, double n, double floor)
{
    const double variance = n > 1 ? std::max(0.0, (square - sum * sum / n) / (n - 1)) : 0.0;
    return std::max(floor, std::sqrt(variance / n));
}

DirectionFigures figures_of(const Counts& c)
{
    DirectionFigures f{};
    f.measured = true;
    const double n = c.samples;
    const double bits = c.bits;
    const std::size_t w = static_cast<std::size_t>(c.words);
    f.word_bias.assign(w * w, 0.0);
    // The worst pair is the first one met with the largest distance from
    // samples / 2, in the order of the rows and then of the output bits.
    std::int64_t worst = -1;
    std::size_t at = 0;
    double chi = 0;
    for (int r = 0; r < c.rows; ++r) {
        const std::uint32_t* row = c.pairs.get() + static_cast<std::size_t>(r) * static_cast<std::size_t>(c.bits);
        const std::size_t word_in = static_cast<std::size_t>(row_input(c.stage, r) / 32);
        for (int j = 0; j < c.bits; ++j) {
            const std::int64_t d = 2 * static_cast<std::int64_t>(row[j]) - c.samples;
            const std::int64_t distance = d < 0 ? -d : d;
            chi += static_cast<double>(d) * static_cast<double>(d);
            if (distance > worst) {
                worst = distance;
                at = static_cast<std::size_t>(r) * static_cast<std::size_t>(c.bits) + static_cast<std::size_t>(j);
            }
            double& cell = f.word_bias[word_in * w + static_cast<std::size_t>(j / 32)];
            cell = std::max(cell, static_cast<double>(distance) / (2 * n));
        }
    }
    const double pairs = static_cast<double>(c.rows) * bits;
    const int worst_row_index = static_cast<int>(at / static_cast<std::size_t>(c.bits));
    f.worst_input = row_input(c.stage, worst_row_index);
    f.worst_output = static_cast<int>(at % static_cast<std::size_t>(c.bits));
    f.worst_bias = static_cast<double>(c.pairs[at]) / n - 0.5;
    f.bias_bound = pair_bound(c.samples, c.rows, c.bits, ALPHA);
    f.bias_passed = std::fabs(f.worst_bias) <= f.bias_bound;

    f.chi_square = chi / n / pairs;
    f.chi_square_bound = chi_square_bound(pairs, ALPHA);
    f.chi_square_passed = f.chi_square <= f.chi_square_bound;

    // The shares: against the spread of their mean over the samples, and at
    // least that of independent bits.
    const double per_sample = pairs;
    f.changed = static_cast<double>(c.total_sum) / (n * per_sample);
    f.changed_bound = normal_quantile(ALPHA / 2) *
                      spread_of_mean(static_cast<double>(c.total_sum) / per_sample,
                                     static_cast<double>(c.total_square) / (per_sample * per_sample), n,
                                     0.5 / std::sqrt(n * per_sample));
    f.share_passed = std::fabs(f.changed - 0.5) <= f.changed_bound;

    const double row_z = normal_quantile(ALPHA / (2.0 * c.rows));
    double worst_z = -1;
    for (int r = 0; r < c.rows; ++r) {
        const double share = static_cast<double>(c.row_sum[r]) / (n * bits);
        const double spread = spread_of_mean(static_cast<double>(c.row_sum[r]) / bits,
                                             static_cast<double>(c.row_square[r]) / (bits * bits), n,
                                             0.5 / std::sqrt(n * bits));
        const double z = std::fabs(share - 0.5) / spread;
        if (z > worst_z) {
            worst_z = z;
            f.worst_row = share;
            f.worst_row_input = row_input(c.stage, r);
            f.row_bound = row_z * spread;
        }
    }
    f.row_passed = worst_z <= row_z;

    std::uint64_t freq[256] = {};
    std::uint64_t bytes = 0;
    for (const auto& table : c.freq)
        for (int v = 0; v < 256; ++v) {
            freq[v] += table[v];
            bytes += table[v];
        }
    for (std::uint64_t k : freq)
        if (k != 0) {
            const double p = static_cast<double>(k) / static_cast<double>(bytes);
            f.entropy -= p * std::log2(p);
        }
    return f;
}

}  // namespace

bool direction_passed(const DirectionFigures& f)
{
    return f.share_passed && f.row_passed && f.bias_passed && f.chi_square_passed;
}

double pair_bound(int samples, int rows, int bits, double alpha)
{
    const double pairs = static_cast<double>(rows) * bits;
    return std::sqrt(std::log(2.0 * pairs / alpha) / (2.0 * samples));
}

double normal_quantile(double p)
{
    // P(Z > z) falls with z: halve the interval until it is tight.
    double lo = 0, hi = 40;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2;
        if (0.5 * std::erfc(mid / std::sqrt(2.0)) > p)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

double chi_square_bound(double pairs, double alpha)
{
    const double a = 2.0 / (9.0 * pairs);
    const double cube = 1.0 - a + normal_quantile(alpha) * std::sqrt(a);
    return cube * cube * cube;
}

int stage_samples(const CipherDesc& desc, Stage stage)
{
    const int words = desc.words;
    const double rounds = static_cast<double>(desc.steps) * desc.passes;
    const double flips = stage_rows(stage, words);
    const double per_sample = (flips + 1) * rounds * round_cost(desc) + COUNT_COST * flips * words;
    const double fit = std::floor(STAGE_WORK / per_sample);
    if (stage == Stage::TOP_BITS) {
        // At least the fewest samples whose bound lies POWER_Z standard
        // deviations of a pair's share below TOP_BIT_BIAS; more, up to
        // TOP_BITS_MAX_FACTOR times as many, as fit the work.
        int n = LOOK_UNIT;
        while (pair_bound(n, words, 32 * words, ALPHA) + POWER_Z * 0.5 / std::sqrt(static_cast<double>(n)) >
               TOP_BIT_BIAS)
            n += LOOK_UNIT;
        const double more = std::min(fit, static_cast<double>(TOP_BITS_MAX_FACTOR) * n);
        return std::max(n, static_cast<int>(more) / LOOK_UNIT * LOOK_UNIT);
    }
    const double n = std::clamp(fit, static_cast<double>(ALL_BITS_MIN), static_cast<double>(ALL_BITS_MAX));
    return static_cast<int>(n) / LOOK_UNIT * LOOK_UNIT;
}

bool measure_key_quality(const CipherDesc& desc, std::size_t key_bytes, KeyQuality& out)
{
    KeyQuality q;
    q.key_bytes = key_bytes;
    q.words = desc.words;
    for (int s = 0; s < STAGE_COUNT; ++s) {
        q.stages[s].stage = static_cast<Stage>(s);
        q.stages[s].planned = stage_samples(desc, q.stages[s].stage);
        q.stages[s].seed = SAMPLE_SEED + static_cast<std::uint64_t>(s);
    }
    if (key_bytes < MIN_SECRET_BYTES) {
        q.too_short = true;
        out = std::move(q);
        return true;
    }
    const BlockEnginePtr engine(create_independent_block_engine(desc));
    if (!engine)
        return false;
    // Both directions of a stage see the same sample blocks.
    Counts counts[STAGE_COUNT][2];
    for (int s = 0; s < STAGE_COUNT; ++s)
        for (int d = 0; d < 2; ++d)
            if (!allocate(counts[s][d], q.stages[s].stage, desc.words, q.stages[s].seed))
                return false;
    bool good = true;
    for (int look = 1; look <= LOOKS && good; ++look) {
        for (int s = 0; s < STAGE_COUNT; ++s) {
            StageFigures& stage = q.stages[s];
            stage.samples = std::min(stage.planned, std::max(FIRST_LOOK_MIN, stage.planned >> (2 * (LOOKS - look))));
            for (int d = 0; d < 2; ++d) {
                if (!extend(*engine, d == 0 ? Direction::ENCRYPT : Direction::DECRYPT, counts[s][d], stage.samples))
                    return false;
                DirectionFigures& f = d == 0 ? stage.encryption : stage.decryption;
                f = figures_of(counts[s][d]);
                good = good && direction_passed(f);
            }
        }
    }
    q.good = good;
    out = std::move(q);
    return true;
}

namespace {

const char* stage_flips(Stage stage)
{
    return stage == Stage::ALL_BITS ? "every bit flipped" : "bit 31 of every word flipped";
}

void write_direction(std::FILE* out, char name, const DirectionFigures& f)
{
    std::fprintf(out,
                 "%c: bits changed %.3f%% (50%% +- %.3f%%), worst input bit %d changes %.3f%% (50%% +- %.3f%%), "
                 "worst pair %+.4f (input bit %d, output bit %d; +- %.4f), chi-square %.4f (at most %.4f), "
                 "entropy %.6f\n",
                 name, 100.0 * f.changed, 100.0 * f.changed_bound, f.worst_row_input, 100.0 * f.worst_row,
                 100.0 * f.row_bound, f.worst_bias, f.worst_input, f.worst_output, f.bias_bound, f.chi_square,
                 f.chi_square_bound, f.entropy);
}

void add_reasons(std::string& reasons, char name, const DirectionFigures& f)
{
    const struct {
        bool failed;
        const char* figure;
    } figures[] = {{!f.share_passed, "bits changed"},
                   {!f.row_passed, "worst input bit"},
                   {!f.bias_passed, "worst pair"},
                   {!f.chi_square_passed, "chi-square"}};
    for (const auto& figure : figures)
        if (figure.failed) {
            if (reasons.back() != ' ')
                reasons += ", ";
            reasons += name;
            reasons += ' ';
            reasons += figure.figure;
        }
}

}  // namespace

std::string verdict_text(const KeyQuality& q)
{
    if (q.too_short)
        return "weak (key of " + std::to_string(q.key_bytes) + " bytes: too short to be secret)";
    if (q.good)
        return "good";
    std::string text = "weak (";
    for (int s = 0; s < STAGE_COUNT; ++s) {
        const StageFigures& stage = q.stages[s];
        if (direction_passed(stage.encryption) && direction_passed(stage.decryption))
            continue;
        if (text.back() != '(')
            text += "; ";
        text += "stage " + std::to_string(s + 1) + ": ";
        add_reasons(text, 'E', stage.encryption);
        add_reasons(text, 'D', stage.decryption);
    }
    return text + " out of bounds)";
}

void write_quality_report(std::FILE* out, const KeyQuality& q)
{
    if (!q.too_short)
        for (int s = 0; s < STAGE_COUNT; ++s) {
            const StageFigures& stage = q.stages[s];
            std::fprintf(out, "Stage %d, %s: %d", s + 1, stage_flips(stage.stage), stage.samples);
            if (stage.samples < stage.planned)
                std::fprintf(out, " of %d", stage.planned);
            std::fprintf(out, " blocks from seed %llu\n", static_cast<unsigned long long>(stage.seed));
            write_direction(out, 'E', stage.encryption);
            write_direction(out, 'D', stage.decryption);
        }
    std::fprintf(out, "Verdict: %s\n", verdict_text(q).c_str());
}
