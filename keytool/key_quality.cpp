#include "key_quality.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "engine/block_engine.h"
#include "printed.h"

namespace {

// The false alarm of one figure at one look: the last look gets half of
// FALSE_ALARM and the earlier looks share the other half; within a look the
// worst pair, the figure that the samples are sized for, gets half and the
// other figures share the rest.
double figure_alpha(Figure figure, bool last_look)
{
    const double look = FALSE_ALARM / 2 / (last_look ? 1 : LOOKS - 1);
    return figure == Figure::PAIR ? look / 2 : look / 2 / (FIGURE_COUNT - 1);
}

// The set bits of up to 31 words: two words at a time counted in pairs,
// then nibbles, then bytes, whose sums (at most 16 * 8 in a byte) add up
// once at the end.
std::uint64_t changed_bits(const std::uint32_t* words, std::size_t count)
{
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < count; k += 2) {
        std::uint64_t x = words[k] | (k + 1 < count ? static_cast<std::uint64_t>(words[k + 1]) << 32 : 0);
        x -= (x >> 1) & 0x5555555555555555ull;
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        bytes += (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    }
    return (bytes * 0x0101010101010101ull) >> 56;
}

std::uint64_t mixed(std::uint64_t x)
{
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The input words of sample s of a stage: a hash of the stage's seed and of
// the sample's number, so that a sample is the same on every thread.
void sample_words(std::uint64_t seed, std::uint64_t s, int words, std::uint32_t* out)
{
    for (int k = 0; k < words; k += 2) {
        const std::uint64_t v = mixed(seed + 0x9e3779b97f4a7c15ull * (16 * s + static_cast<std::uint64_t>(k / 2) + 1));
        out[k] = static_cast<std::uint32_t>(v);
        if (k + 1 < words)
            out[k + 1] = static_cast<std::uint32_t>(v >> 32);
    }
}

// The counts of one direction of one stage. Pair (r, j), flipping the input
// bits of row r and looking at output bit j, is counted at r * bits + j. The
// changes of up to PIECE samples gather first in bit-sliced counters, one bit
// plane of each count per word of a row, which add a whole changed word in a
// few operations; they then go into the pairs' counts.
constexpr int PLANES = 8;
constexpr int PIECE = (1 << PLANES) - 1;

struct Counts {
    Stage stage;
    int words = 0;
    int rows = 0;
    int bits = 0;
    std::vector<Flip> flips;  // of each row
    std::unique_ptr<std::uint32_t[]> pairs;
    // Changed bits per sample, of each row and of the whole sample: sums and
    // sums of squares, for the spread of the shares.
    std::unique_ptr<std::uint64_t[]> row_sum;
    std::unique_ptr<std::uint64_t[]> row_square;
    std::uint64_t total_sum = 0;
    std::uint64_t total_square = 0;
    // The bytes of the samples' outputs by value, one table for each place
    // in a word so that counting one byte need not wait for the count of the
    // last.
    std::uint64_t freq[4][256] = {};
};

bool allocate(Counts& c, Stage stage, int words)
{
    c.stage = stage;
    c.words = words;
    c.rows = stage_rows(stage, words);
    c.bits = 32 * words;
    c.flips.clear();
    for (int r = 0; r < c.rows; ++r)
        c.flips.push_back(stage_flip(stage, r));
    const std::size_t rows = static_cast<std::size_t>(c.rows);
    c.pairs.reset(new (std::nothrow) std::uint32_t[rows * static_cast<std::size_t>(c.bits)]());
    c.row_sum.reset(new (std::nothrow) std::uint64_t[rows]());
    c.row_square.reset(new (std::nothrow) std::uint64_t[rows]());
    return c.pairs && c.row_sum && c.row_square;
}

void add_counts(Counts& into, const Counts& from)
{
    const std::size_t rows = static_cast<std::size_t>(into.rows);
    const std::size_t pairs = rows * static_cast<std::size_t>(into.bits);
    for (std::size_t i = 0; i < pairs; ++i)
        into.pairs[i] += from.pairs[i];
    for (std::size_t r = 0; r < rows; ++r) {
        into.row_sum[r] += from.row_sum[r];
        into.row_square[r] += from.row_square[r];
    }
    into.total_sum += from.total_sum;
    into.total_square += from.total_square;
    for (int b = 0; b < 4; ++b)
        for (int v = 0; v < 256; ++v)
            into.freq[b][v] += from.freq[b][v];
}

// What one thread needs to count a piece of samples.
struct Worker {
    Counts counts;
    std::unique_ptr<std::uint32_t[]> planes;  // row r, plane p, word k at (r * PLANES + p) * words + k
    std::unique_ptr<std::uint32_t[]> blocks;
    std::size_t group = 0;  // samples per call of the engine
};

// Samples go through the engine together, at least this many blocks at a
// time, so that the lanes of the last call of a sample are seldom empty.
constexpr std::size_t BATCH_BLOCKS = 1024;

bool prepare(Worker& wk, Stage stage, int words)
{
    if (!allocate(wk.counts, stage, words))
        return false;
    const std::size_t w = static_cast<std::size_t>(words);
    const std::size_t rows = static_cast<std::size_t>(wk.counts.rows);
    const std::size_t per_sample = 1 + rows;
    wk.group = std::min<std::size_t>(PIECE, (BATCH_BLOCKS + per_sample - 1) / per_sample);
    wk.planes.reset(new (std::nothrow) std::uint32_t[rows * PLANES * w]());
    wk.blocks.reset(new (std::nothrow) std::uint32_t[wk.group * per_sample * w]);
    return wk.planes && wk.blocks;
}

void flush(Worker& wk)
{
    Counts& c = wk.counts;
    const std::size_t w = static_cast<std::size_t>(c.words);
    for (int r = 0; r < c.rows; ++r) {
        std::uint32_t* planes = wk.planes.get() + static_cast<std::size_t>(r) * PLANES * w;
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
}

// One sample: the block, then the block with the input bits of each row
// flipped.
void fill_flips(std::uint32_t* blocks, const std::uint32_t* sample, const Counts& c)
{
    const std::size_t w = static_cast<std::size_t>(c.words);
    std::copy(sample, sample + w, blocks);
    for (int r = 0; r < c.rows; ++r) {
        std::uint32_t* b = blocks + (1 + static_cast<std::size_t>(r)) * w;
        std::copy(sample, sample + w, b);
        const Flip flip = c.flips[static_cast<std::size_t>(r)];
        b[flip.first / 32] ^= 1u << (flip.first % 32);
        if (flip.second >= 0)
            b[flip.second / 32] ^= 1u << (flip.second % 32);
    }
}

void count_sample(Worker& wk, const std::uint32_t* outputs)
{
    Counts& c = wk.counts;
    const std::size_t w = static_cast<std::size_t>(c.words);
    const std::uint32_t* base = outputs;
    std::uint64_t total = 0;
    for (int r = 0; r < c.rows; ++r) {
        const std::uint32_t* out = outputs + (1 + static_cast<std::size_t>(r)) * w;
        std::uint32_t* planes = wk.planes.get() + static_cast<std::size_t>(r) * PLANES * w;
        // Adds the changed bits of the row's words, plane by plane, as long
        // as any carry is left; each plane is one loop over the words.
        std::uint32_t carry[MAX_WORDS];
        for (std::size_t k = 0; k < w; ++k)
            carry[k] = out[k] ^ base[k];
        const std::uint64_t changed = changed_bits(carry, w);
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
    }
    for (std::size_t k = 0; k < w; ++k)
        for (int byte = 0; byte < 4; ++byte)
            ++c.freq[byte][(base[k] >> (8 * byte)) & 0xffu];
    c.total_sum += total;
    c.total_square += total * total;
}

// Samples [from, to) of a stage, at most PIECE of them, into the worker's
// counts.
void count_piece(const BlockEngine& engine, Direction direction, std::uint64_t seed, Worker& wk, int from, int to)
{
    const Counts& c = wk.counts;
    const std::size_t w = static_cast<std::size_t>(c.words);
    const std::size_t per_sample = 1 + static_cast<std::size_t>(c.rows);
    std::uint32_t sample[MAX_WORDS];
    for (int s = from; s < to;) {
        const std::size_t n = std::min(wk.group, static_cast<std::size_t>(to - s));
        for (std::size_t i = 0; i < n; ++i) {
            sample_words(seed, static_cast<std::uint64_t>(s) + i, c.words, sample);
            fill_flips(wk.blocks.get() + i * per_sample * w, sample, c);
        }
        engine_transform_independent(engine, direction, wk.blocks.get(), n * per_sample);
        for (std::size_t i = 0; i < n; ++i)
            count_sample(wk, wk.blocks.get() + i * per_sample * w);
        s += static_cast<int>(n);
    }
    flush(wk);
}

// Takes samples [from, to) of a stage on `threads` threads, in pieces that
// they take in turn, and adds them to `total`; false when memory runs out.
bool take_samples(const BlockEngine& engine, Direction direction, std::uint64_t seed, int threads, Counts& total,
                  int from, int to)
{
    const int pieces = (to - from + PIECE - 1) / PIECE;
    const int n = std::max(1, std::min(threads, pieces));
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::mutex merge;
    auto work = [&] {
        Worker wk;
        if (!prepare(wk, total.stage, total.words)) {
            failed = true;
            return;
        }
        for (int p; (p = next++) < pieces && !failed;)
            count_piece(engine, direction, seed, wk, from + p * PIECE, std::min(to, from + (p + 1) * PIECE));
        const std::lock_guard<std::mutex> lock(merge);
        add_counts(total, wk.counts);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < n; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
        t.join();
    return !failed;
}

// The standard deviation of the mean of n values whose sum and sum of squares
// are given, or `floor` when that is larger: the spread that a share of
// independent bits would have.
double spread_of_mean(double sum, double square, double n, double floor)
{
    const double variance = n > 1 ? std::max(0.0, (square - sum * sum / n) / (n - 1)) : 0.0;
    return std::max(floor, std::sqrt(variance / n));
}

// The largest |bias| of the pairs, by words and by bit positions, and the
// worst pair and the chi-square with the row that adds most to it.
void judge_pairs(const Counts& c, int samples, bool last_look, DirectionFigures& f)
{
    const double n = samples;
    const std::size_t w = static_cast<std::size_t>(c.words);
    f.word_bias.assign(w * w, 0.0);
    f.bit_bias.assign(32 * 32, 0.0);
    // The worst pair is the first one met with the largest distance from
    // samples / 2, in the order of the rows and then of the output bits.
    std::int64_t worst = -1;
    std::size_t at = 0;
    double chi = 0, worst_row_chi = -1;
    for (int r = 0; r < c.rows; ++r) {
        const std::uint32_t* row = c.pairs.get() + static_cast<std::size_t>(r) * static_cast<std::size_t>(c.bits);
        const int input = stage_flip(c.stage, r).first;
        const std::size_t word_in = static_cast<std::size_t>(input / 32);
        const std::size_t bit_in = static_cast<std::size_t>(input % 32);
        double row_chi = 0;
        for (int j = 0; j < c.bits; ++j) {
            const std::int64_t d = 2 * static_cast<std::int64_t>(row[j]) - samples;
            const std::int64_t distance = d < 0 ? -d : d;
            row_chi += static_cast<double>(d) * static_cast<double>(d);
            if (distance > worst) {
                worst = distance;
                at = static_cast<std::size_t>(r) * static_cast<std::size_t>(c.bits) + static_cast<std::size_t>(j);
            }
            const double bias = static_cast<double>(distance) / (2 * n);
            double& cell = f.word_bias[word_in * w + static_cast<std::size_t>(j / 32)];
            cell = std::max(cell, bias);
            double& bit_cell = f.bit_bias[32 * bit_in + static_cast<std::size_t>(j % 32)];
            bit_cell = std::max(bit_cell, bias);
        }
        chi += row_chi;
        if (row_chi > worst_row_chi) {
            worst_row_chi = row_chi;
            f.worst_chi_row = r;
        }
    }
    const double pairs = static_cast<double>(c.rows) * c.bits;
    f.worst_pair_row = static_cast<int>(at / static_cast<std::size_t>(c.bits));
    f.worst_output = static_cast<int>(at % static_cast<std::size_t>(c.bits));
    JudgedFigure& pair = f.figures[static_cast<int>(Figure::PAIR)];
    pair.value = static_cast<double>(c.pairs[at]) / n - 0.5;
    pair.bound = pair_bound(samples, c.rows, c.bits, figure_alpha(Figure::PAIR, last_look));
    pair.passed = std::fabs(pair.value) <= pair.bound;

    JudgedFigure& square = f.figures[static_cast<int>(Figure::CHI_SQUARE)];
    square.value = chi / n / pairs;
    square.bound = chi_square_bound(pairs, figure_alpha(Figure::CHI_SQUARE, last_look));
    square.passed = square.value <= square.bound;
}

// The shares: against the spread of their mean over the samples, and at
// least that of independent bits.
void judge_shares(const Counts& c, int samples, bool last_look, DirectionFigures& f)
{
    const double n = samples;
    const double bits = c.bits;
    const double per_sample = static_cast<double>(c.rows) * bits;
    JudgedFigure& share = f.figures[static_cast<int>(Figure::SHARE)];
    share.value = static_cast<double>(c.total_sum) / (n * per_sample);
    share.bound = normal_quantile(figure_alpha(Figure::SHARE, last_look) / 2) *
                  spread_of_mean(static_cast<double>(c.total_sum) / per_sample,
                                 static_cast<double>(c.total_square) / (per_sample * per_sample), n,
                                 0.5 / std::sqrt(n * per_sample));
    share.passed = std::fabs(share.value - 0.5) <= share.bound;

    const double row_z = normal_quantile(figure_alpha(Figure::ROW, last_look) / (2.0 * c.rows));
    double worst_z = -1;
    JudgedFigure& row = f.figures[static_cast<int>(Figure::ROW)];
    for (int r = 0; r < c.rows; ++r) {
        const double value = static_cast<double>(c.row_sum[r]) / (n * bits);
        const double spread = spread_of_mean(static_cast<double>(c.row_sum[r]) / bits,
                                             static_cast<double>(c.row_square[r]) / (bits * bits), n,
                                             0.5 / std::sqrt(n * bits));
        const double z = std::fabs(value - 0.5) / spread;
        if (z > worst_z) {
            worst_z = z;
            row.value = value;
            row.bound = row_z * spread;
            f.worst_row = r;
        }
    }
    row.passed = worst_z <= row_z;
}

double byte_entropy(const Counts& c)
{
    std::uint64_t freq[256] = {};
    std::uint64_t bytes = 0;
    for (const auto& table : c.freq)
        for (int v = 0; v < 256; ++v) {
            freq[v] += table[v];
            bytes += table[v];
        }
    double entropy = 0;
    for (std::uint64_t k : freq)
        if (k != 0) {
            const double p = static_cast<double>(k) / static_cast<double>(bytes);
            entropy -= p * std::log2(p);
        }
    return entropy;
}

DirectionFigures figures_of(const Counts& c, int samples, bool last_look)
{
    DirectionFigures f{};
    f.measured = true;
    judge_pairs(c, samples, last_look, f);
    judge_shares(c, samples, last_look, f);
    f.entropy = byte_entropy(c);
    return f;
}

}  // namespace

int stage_rows(Stage stage, int words)
{
    switch (stage) {
    case Stage::ALL_BITS: return 32 * words;
    case Stage::TOP_BITS: return words;
    case Stage::TOP_PAIRS: return words - 1;
    }
    return 0;
}

Flip stage_flip(Stage stage, int row)
{
    switch (stage) {
    case Stage::ALL_BITS: return {row, -1};
    case Stage::TOP_BITS: return {32 * row + 31, -1};
    case Stage::TOP_PAIRS: return {32 * row + 31, 32 * row + 63};
    }
    return {0, -1};
}

bool direction_passed(const DirectionFigures& f)
{
    return std::all_of(std::begin(f.figures), std::end(f.figures), [](const JudgedFigure& j) { return j.passed; });
}

std::uint64_t cipher_seed(const CipherDesc& desc)
{
    // Every word of the description, each mixed into the last.
    std::uint64_t h = 0;
    const auto add = [&h](std::uint64_t v) { h = mixed(h ^ v) + 0x9e3779b97f4a7c15ull; };
    for (const std::int32_t v : {desc.steps, desc.passes, desc.words, desc.funcsize})
        add(static_cast<std::uint32_t>(v));
    for (const std::uint32_t p : desc.P)
        add(p);
    for (int i = 0; i < desc.steps * desc.passes; ++i)
        add(desc.K[i]);
    for (int i = 0; i < desc.steps; ++i)
        add(static_cast<std::uint64_t>(static_cast<std::uint32_t>(desc.step_list[i].target)) << 40 |
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(desc.step_list[i].source)) << 8 |
            static_cast<std::uint32_t>(desc.step_list[i].op));
    for (int i = 0; i < desc.funcsize; ++i)
        add(static_cast<std::uint64_t>(static_cast<std::uint32_t>(desc.node_list[i].opcode)) << 32 |
            static_cast<std::uint32_t>(desc.node_list[i].leaf));
    return h;
}

double pair_bound(int samples, int rows, int bits, double alpha)
{
    const double pairs = static_cast<double>(rows) * bits;
    return normal_quantile(alpha / (2.0 * pairs)) * 0.5 / std::sqrt(static_cast<double>(samples));
}

double normal_quantile(double p)
{
    // P(Z > z) falls with z: halve the interval until it is tight.
    double lo = -40, hi = 40;
    for (int i = 0; i < 200; ++i) {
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

int stage_samples(int words, Stage stage)
{
    const int rows = stage_rows(stage, words);
    const double pairs = static_cast<double>(rows) * 32.0 * words;
    const double b = STAGE_STANDARD[static_cast<int>(stage)];
    const double power_z = -normal_quantile(POWER);
    const double z = normal_quantile(figure_alpha(Figure::PAIR, true) / (2.0 * pairs)) + power_z;
    int n = (static_cast<int>(std::ceil(std::pow(z / (2.0 * b), 2))) + 63) / 64 * 64;
    // The counts are whole: two counts more keep the normal's sizing on the
    // safe side of the binomial's.
    while (pair_bound(n, rows, 32 * words, figure_alpha(Figure::PAIR, true)) + power_z * 0.5 / std::sqrt(n) + 2.0 / n > b)
        n += 64;
    return n;
}

bool measure_key_quality(const CipherDesc& desc, std::size_t key_bytes, const QualityPlan& plan, KeyQuality& out)
{
    KeyQuality q;
    q.key_bytes = key_bytes;
    q.words = desc.words;
    q.seed = plan.seed;
    for (int s = 0; s < STAGE_COUNT; ++s) {
        q.stages[s].stage = static_cast<Stage>(s);
        q.stages[s].planned = stage_samples(desc.words, q.stages[s].stage);
        q.stages[s].seed = mixed(plan.seed + static_cast<std::uint64_t>(s) + 1);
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
            if (!allocate(counts[s][d], q.stages[s].stage, desc.words))
                return false;
    bool good = true;
    for (int look = 1; look <= LOOKS && good; ++look) {
        for (int s = 0; s < STAGE_COUNT; ++s) {
            StageFigures& stage = q.stages[s];
            const int from = stage.samples;
            stage.samples = std::min(stage.planned, std::max(FIRST_LOOK_MIN, stage.planned >> (2 * (LOOKS - look))));
            for (int d = 0; d < 2; ++d) {
                if (!take_samples(*engine, d == 0 ? Direction::ENCRYPT : Direction::DECRYPT, stage.seed,
                                  plan.threads, counts[s][d], from, stage.samples))
                    return false;
                DirectionFigures& f = d == 0 ? stage.encryption : stage.decryption;
                f = figures_of(counts[s][d], stage.samples, stage.samples == stage.planned);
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
    switch (stage) {
    case Stage::ALL_BITS: return "every bit flipped";
    case Stage::TOP_BITS: return "bit 31 of every word flipped";
    case Stage::TOP_PAIRS: return "bit 31 of two neighbouring words flipped together";
    }
    return "";
}

// The inputs of a row, as the figures name them: "input bit 33" or
// "input bits 31+63".
std::string row_inputs(Stage stage, int row)
{
    const Flip flip = stage_flip(stage, row);
    if (flip.second < 0)
        return "input bit " + std::to_string(flip.first);
    return "input bits " + std::to_string(flip.first) + "+" + std::to_string(flip.second);
}

// And in words: "bit 31 of word 0" or "bit 31 of words 3 and 4".
std::string row_in_words(Stage stage, int row)
{
    const Flip flip = stage_flip(stage, row);
    const std::string bit = "bit " + std::to_string(flip.first % 32);
    if (flip.second < 0)
        return bit + " of word " + std::to_string(flip.first / 32);
    return bit + " of words " + std::to_string(flip.first / 32) + " and " + std::to_string(flip.second / 32);
}

// Of each stage, what a share of its output bits is the share of.
const char* stage_inputs(Stage stage)
{
    switch (stage) {
    case Stage::ALL_BITS: return "one input bit";
    case Stage::TOP_BITS: return "bit 31 of a word";
    case Stage::TOP_PAIRS: return "bit 31 of two neighbouring words";
    }
    return "";
}

// One row per figure: its name in the list of figures out of bounds, its
// text in the report and the finding in words, and how far out of bounds
// it lies (1 at the bound).
struct FigureRow {
    Figure figure;
    int rank;  // the verdict tells the failed figure of the lowest rank, the farthest out of bounds among equals
    const char* name;
    std::string (*text)(const DirectionFigures& f, const JudgedFigure& j, Stage stage);
    std::string (*finding)(const DirectionFigures& f, const JudgedFigure& j, Stage stage, const char* direction);
    double (*excess)(const JudgedFigure& j);
};

double off_half(const JudgedFigure& j) { return std::fabs(j.value - 0.5) / j.bound; }
double off_zero(const JudgedFigure& j) { return std::fabs(j.value) / j.bound; }
double off_one(const JudgedFigure& j) { return (j.value - 1) / std::max(j.bound - 1, 1e-12); }

const FigureRow FIGURE_ROWS[FIGURE_COUNT] = {
    {Figure::SHARE, 2, "bits changed",
     [](const DirectionFigures&, const JudgedFigure& j, Stage) {
         return printed("bits changed %.3f%% (50%% +- %.3f%%)", 100 * j.value, 100 * j.bound);
     },
     [](const DirectionFigures&, const JudgedFigure& j, Stage stage, const char* direction) {
         return printed("flipping %s changes %.2f%% of the output bits in %s (a good cipher: 50%%)",
                        stage_inputs(stage), 100 * j.value, direction);
     },
     off_half},
    {Figure::ROW, 1, "worst input bit",
     [](const DirectionFigures& f, const JudgedFigure& j, Stage stage) {
         return printed("worst %s change%s %.3f%% (50%% +- %.3f%%)", row_inputs(stage, f.worst_row).c_str(),
                        stage_flip(stage, f.worst_row).second < 0 ? "s" : "", 100 * j.value, 100 * j.bound);
     },
     [](const DirectionFigures& f, const JudgedFigure& j, Stage stage, const char* direction) {
         return printed("flipping %s changes %.2f%% of the output bits in %s (a good cipher: 50%%)",
                        row_in_words(stage, f.worst_row).c_str(), 100 * j.value, direction);
     },
     off_half},
    {Figure::PAIR, 0, "worst pair",
     [](const DirectionFigures& f, const JudgedFigure& j, Stage stage) {
         return printed("worst pair %+.4f (%s, output bit %d; +- %.4f)", j.value,
                        row_inputs(stage, f.worst_pair_row).c_str(), f.worst_output, j.bound);
     },
     [](const DirectionFigures& f, const JudgedFigure& j, Stage stage, const char* direction) {
         return printed("flipping %s changes bit %d of output word %d in %.2f%% of blocks in %s (a good cipher: "
                        "50%%)",
                        row_in_words(stage, f.worst_pair_row).c_str(), f.worst_output % 32, f.worst_output / 32,
                        100 * (0.5 + j.value), direction);
     },
     off_zero},
    {Figure::CHI_SQUARE, 3, "chi-square",
     [](const DirectionFigures&, const JudgedFigure& j, Stage) {
         return printed("chi-square %.4f (at most %.4f)", j.value, j.bound);
     },
     [](const DirectionFigures& f, const JudgedFigure& j, Stage stage, const char* direction) {
         return printed("the pairs of %s and an output bit stray %.3f times as much as a good cipher's in %s, most "
                        "of all when flipping %s (chi-square per pair; a good cipher: 1)",
                        stage_inputs(stage), j.value, direction, row_in_words(stage, f.worst_chi_row).c_str());
     },
     off_one},
};

void write_direction(std::FILE* out, char name, const DirectionFigures& f, Stage stage)
{
    std::string line(1, name);
    line += ": ";
    for (const FigureRow& row : FIGURE_ROWS)
        line += row.text(f, f.figures[static_cast<int>(row.figure)], stage) + ", ";
    std::fprintf(out, "%sentropy %.6f\n", line.c_str(), f.entropy);
}

}  // namespace

std::string standard_text()
{
    return printed("with %.0f%% power, in E and in D, no pair bias of %g or more for any input bit, none of %g or "
                   "more for bit 31 of a word, none of %g or more for bit 31 of two neighbouring words flipped "
                   "together; a cipher without bias fails a stage in one direction with probability at most %g",
                   100 * POWER, STAGE_STANDARD[0], STAGE_STANDARD[1], STAGE_STANDARD[2], FALSE_ALARM);
}

std::string verdict_text(const KeyQuality& q)
{
    if (q.too_short)
        return printed("weak (key of %zu byte%s: too short to be secret)", q.key_bytes, q.key_bytes == 1 ? "" : "s");
    if (q.good)
        return "good";
    std::string worst, figures;
    int worst_rank = FIGURE_COUNT, worst_stage = -1;
    double worst_excess = 0;
    for (const StageFigures& stage : q.stages) {
        const int s = static_cast<int>(stage.stage);
        std::string names;
        for (const DirectionFigures* f : {&stage.encryption, &stage.decryption}) {
            const bool e = f == &stage.encryption;
            for (const FigureRow& row : FIGURE_ROWS) {
                const JudgedFigure& j = f->figures[static_cast<int>(row.figure)];
                if (!f->measured || j.passed)
                    continue;
                names += std::string(names.empty() ? "" : ", ") + (e ? "E " : "D ") + row.name;
                const double excess = row.excess(j);
                // Of equal rank, an earlier stage's finding comes first.
                if (row.rank < worst_rank || (row.rank == worst_rank && excess > worst_excess && worst_stage == s)) {
                    worst_stage = s;
                    worst_rank = row.rank;
                    worst_excess = excess;
                    worst = row.finding(*f, j, stage.stage, e ? "encryption" : "decryption");
                }
            }
        }
        if (!names.empty())
            figures += printed("%sstage %d: ", figures.empty() ? "" : "; ", static_cast<int>(stage.stage) + 1) + names;
    }
    return "weak: " + worst + "; out of bounds: " + figures;
}

void write_quality_report(std::FILE* out, const KeyQuality& q)
{
    if (!q.too_short) {
        std::fprintf(out, "Standard: %s\n", standard_text().c_str());
        std::fprintf(out, "Samples from seed %llu\n", static_cast<unsigned long long>(q.seed));
        for (const StageFigures& stage : q.stages) {
            std::fprintf(out, "Stage %d, %s: %d", static_cast<int>(stage.stage) + 1, stage_flips(stage.stage),
                         stage.samples);
            if (stage.samples < stage.planned)
                std::fprintf(out, " of %d", stage.planned);
            std::fprintf(out, " blocks for a pair bias of %g\n", STAGE_STANDARD[static_cast<int>(stage.stage)]);
            write_direction(out, 'E', stage.encryption, stage.stage);
            write_direction(out, 'D', stage.decryption, stage.stage);
        }
    }
    std::fprintf(out, "Verdict: %s\n", verdict_text(q).c_str());
}
