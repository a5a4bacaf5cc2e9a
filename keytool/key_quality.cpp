#include "key_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>

#include "engine/block_engine.h"

namespace {

// The work of one measurement, in operations of a round on one block: for
// each sample, the rounds of the flipped blocks and the counting of their
// changes, each output word of which costs about as much as COUNT_COST
// operations of a round (measured on x86-64 with AVX2). Most shapes get as
// many samples as fit, about 0.15 s of work for E and D together on such a
// machine; the largest shapes (more than 24 words and 8 passes of many steps)
// get MIN_SAMPLES and take up to about 0.3 s.
constexpr double WORK = 1073741824.0;
constexpr double COUNT_COST = 80.0;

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

}  // namespace

int round_cost(const CipherDesc& desc)
{
    int leaf = 0, data_nodes = 0;
    depends_on_data(desc, 0, leaf, data_nodes);
    return data_nodes + 2;
}

namespace {

// The counts of one direction. Pair (i, j), flipping input bit i and looking
// at output bit j, is counted at i * bits + j; no count exceeds MAX_SAMPLES.
// The changes of up to 255 samples gather first in bit-sliced counters, one
// bit plane of each count per word of a row, which add a whole changed word
// in a few operations; they then go into the pairs' counts.
constexpr int PLANES = 8;
constexpr int PENDING_LIMIT = (1 << PLANES) - 1;

struct Counts {
    int words;
    int bits;
    std::unique_ptr<std::uint16_t[]> pairs;
    std::unique_ptr<std::uint32_t[]> planes;  // row i, plane p, word k at (i * PLANES + p) * words + k
    int pending = 0;
    std::uint64_t compared = 0;
    // The bytes of the outputs by value, one table for each place in a word
    // so that counting one byte need not wait for the count of the last.
    std::uint64_t freq[4][256] = {};
};

bool allocate(Counts& c, int words)
{
    const std::size_t w = static_cast<std::size_t>(words);
    c.words = words;
    c.bits = 32 * words;
    c.pairs.reset(new (std::nothrow) std::uint16_t[1024 * w * w]());
    c.planes.reset(new (std::nothrow) std::uint32_t[32 * w * PLANES * w]());
    return c.pairs && c.planes;
}

void flush(Counts& c)
{
    const std::size_t w = static_cast<std::size_t>(c.words);
    for (int i = 0; i < c.bits; ++i) {
        std::uint32_t* planes = c.planes.get() + static_cast<std::size_t>(i) * PLANES * w;
        std::uint16_t* row = c.pairs.get() + static_cast<std::size_t>(i) * static_cast<std::size_t>(c.bits);
        for (std::size_t k = 0; k < w; ++k)
            for (int b = 0; b < 32; ++b) {
                unsigned n = 0;
                for (int p = 0; p < PLANES; ++p)
                    n |= ((planes[static_cast<std::size_t>(p) * w + k] >> b) & 1u) << p;
                std::uint16_t& count = row[32 * k + static_cast<std::size_t>(b)];
                count = static_cast<std::uint16_t>(count + n);
            }
        std::fill(planes, planes + PLANES * w, 0u);
    }
    c.pending = 0;
}

// One sample: the block, then the block with input bit i flipped for every i.
void fill_flips(std::uint32_t* blocks, const std::uint32_t* sample, int words)
{
    const std::size_t w = static_cast<std::size_t>(words);
    std::copy(sample, sample + w, blocks);
    for (int i = 0; i < 32 * words; ++i) {
        std::uint32_t* b = blocks + (1 + static_cast<std::size_t>(i)) * w;
        std::copy(sample, sample + w, b);
        b[i / 32] ^= 1u << (i % 32);
    }
}

void count_sample(Counts& c, const std::uint32_t* outputs)
{
    const std::size_t w = static_cast<std::size_t>(c.words);
    const std::uint32_t* base = outputs;
    for (int i = 0; i < c.bits; ++i) {
        const std::uint32_t* out = outputs + (1 + static_cast<std::size_t>(i)) * w;
        std::uint32_t* planes = c.planes.get() + static_cast<std::size_t>(i) * PLANES * w;
        // Adds the changed bits of the row's words, plane by plane, as long
        // as any carry is left; each plane is one loop over the words.
        std::uint32_t carry[MAX_WORDS];
        for (std::size_t k = 0; k < w; ++k)
            carry[k] = out[k] ^ base[k];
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
        c.compared += static_cast<std::uint64_t>(c.bits);
    }
    if (++c.pending == PENDING_LIMIT)
        flush(c);
}

DirectionFigures figures_of(const Counts& c, int samples, double bound)
{
    DirectionFigures f{};
    // The worst pair is the first one met with the largest distance from
    // samples / 2, in the order of the pairs' numbers.
    long worst = -1;
    std::size_t at = 0;
    std::uint64_t changed = 0;
    const std::size_t pairs = static_cast<std::size_t>(c.bits) * static_cast<std::size_t>(c.bits);
    for (std::size_t p = 0; p < pairs; ++p) {
        changed += c.pairs[p];
        const long distance = std::labs(2L * c.pairs[p] - samples);
        if (distance > worst) {
            worst = distance;
            at = p;
        }
    }
    f.changed = static_cast<double>(changed) / static_cast<double>(c.compared);
    f.worst_input = static_cast<int>(at / static_cast<std::size_t>(c.bits));
    f.worst_output = static_cast<int>(at % static_cast<std::size_t>(c.bits));
    f.worst_bias = static_cast<double>(c.pairs[at]) / samples - 0.5;
    std::uint64_t freq[256] = {};
    std::uint64_t bytes = 0;
    for (const auto& table : c.freq)
        for (int v = 0; v < 256; ++v) {
            freq[v] += table[v];
            bytes += table[v];
        }
    for (std::uint64_t n : freq)
        if (n != 0) {
            const double p = static_cast<double>(n) / static_cast<double>(bytes);
            f.entropy -= p * std::log2(p);
        }
    f.share_passed = std::fabs(f.changed - 0.5) <= SHARE_TOLERANCE;
    f.bias_passed = std::fabs(f.worst_bias) <= bound;
    return f;
}

void keep_pairs(const Counts& c, int samples, DirectionFigures& f)
{
    const std::size_t pairs = static_cast<std::size_t>(c.bits) * static_cast<std::size_t>(c.bits);
    f.pair_bias.resize(pairs);
    for (std::size_t p = 0; p < pairs; ++p)
        f.pair_bias[p] = static_cast<float>(static_cast<double>(c.pairs[p]) / samples - 0.5);
}

// Samples go through the engine together, at least this many blocks at a
// time, so that the lanes of the last call of a sample are seldom empty.
constexpr std::size_t BATCH_BLOCKS = 1024;

bool measure_direction(const CipherDesc& desc, const BlockEngine& engine, Direction direction, const KeyQuality& q,
                       KeepPairs keep,
                       DirectionFigures& out)
{
    const int words = desc.words;
    const std::size_t w = static_cast<std::size_t>(words);
    const std::size_t per_sample = 1 + 32 * w;
    const std::size_t group = (BATCH_BLOCKS + per_sample - 1) / per_sample;
    Counts c;
    std::unique_ptr<std::uint32_t[]> blocks(new (std::nothrow) std::uint32_t[group * per_sample * w]);
    if (!allocate(c, words) || !blocks)
        return false;
    // Both directions see the same sample blocks.
    std::mt19937_64 rng(q.seed);
    std::uint32_t sample[MAX_WORDS];
    for (std::size_t done = 0; done < static_cast<std::size_t>(q.samples); done += group) {
        const std::size_t n = std::min(group, static_cast<std::size_t>(q.samples) - done);
        for (std::size_t s = 0; s < n; ++s) {
            for (std::size_t k = 0; k < w; ++k)
                sample[k] = static_cast<std::uint32_t>(rng() >> 32);
            fill_flips(blocks.get() + s * per_sample * w, sample, words);
        }
        engine_transform_independent(engine, direction, blocks.get(), n * per_sample);
        for (std::size_t s = 0; s < n; ++s)
            count_sample(c, blocks.get() + s * per_sample * w);
    }
    flush(c);
    out = figures_of(c, q.samples, q.bias_bound);
    if (keep == KeepPairs::YES)
        keep_pairs(c, q.samples, out);
    return true;
}

bool passed(const DirectionFigures& f)
{
    return f.share_passed && f.bias_passed;
}

}  // namespace

int sample_count(const CipherDesc& desc)
{
    const double flips = 32.0 * desc.words;
    const double rounds = static_cast<double>(desc.steps) * desc.passes;
    const double per_sample = (flips + 1) * rounds * round_cost(desc) + COUNT_COST * flips * desc.words;
    const double n = std::floor(WORK / per_sample);
    return static_cast<int>(std::clamp(n, static_cast<double>(MIN_SAMPLES), static_cast<double>(MAX_SAMPLES)));
}

double avalanche_bound(int samples, int words)
{
    const double pairs = 1024.0 * words * words;
    return std::sqrt(std::log(2.0 * pairs / FALSE_ALARM) / (2.0 * samples));
}

namespace {

bool measure(const CipherDesc& desc, int samples, QualityScope scope, KeepPairs keep, KeyQuality& out)
{
    KeyQuality q{};
    q.samples = samples;
    q.seed = SAMPLE_SEED;
    q.bias_bound = avalanche_bound(q.samples, desc.words);
    BlockEnginePtr engine(create_independent_block_engine(desc));
    if (!engine || !measure_direction(desc, *engine, Direction::ENCRYPT, q, keep, q.encryption))
        return false;
    if (scope == QualityScope::BOTH || passed(q.encryption)) {
        if (!measure_direction(desc, *engine, Direction::DECRYPT, q, keep, q.decryption))
            return false;
        q.decryption_measured = true;
    }
    q.good = passed(q.encryption) && q.decryption_measured && passed(q.decryption);
    out = std::move(q);
    return true;
}

}  // namespace

bool measure_key_quality(const CipherDesc& desc, KeyQuality& out, QualityScope scope, KeepPairs keep)
{
    return measure(desc, sample_count(desc), scope, keep, out);
}

bool screen_key(const CipherDesc& desc, bool& promising)
{
    KeyQuality q;
    if (!measure(desc, std::min(SCREEN_SAMPLES, sample_count(desc)), QualityScope::STOP_AT_WEAK_E, KeepPairs::NO, q))
        return false;
    promising = passed(q.encryption);
    return true;
}

namespace {

void write_direction(std::FILE* out, char name, const DirectionFigures& f)
{
    std::fprintf(out, "%c: bits changed %.3f%%, worst bias %+.4f (input bit %d, output bit %d), entropy %.6f\n", name,
                 100.0 * f.changed, f.worst_bias, f.worst_input, f.worst_output, f.entropy);
}

void add_reason(std::string& reasons, bool failed, const char* reason)
{
    if (!failed)
        return;
    if (!reasons.empty())
        reasons += ", ";
    reasons += reason;
}

}  // namespace

void write_quality_report(std::FILE* out, const KeyQuality& q)
{
    std::fprintf(out, "Samples: %d blocks from seed %llu, each bit of each flipped\n", q.samples,
                 static_cast<unsigned long long>(q.seed));
    write_direction(out, 'E', q.encryption);
    if (q.decryption_measured)
        write_direction(out, 'D', q.decryption);
    std::fprintf(out, "Bounds: bits changed 50%% +- %.1f%%, worst bias +- %.4f\n", 100.0 * SHARE_TOLERANCE,
                 q.bias_bound);
    std::fprintf(out, "%s\n", quality_verdict(q).c_str());
}

std::string quality_verdict(const KeyQuality& q)
{
    if (q.good)
        return "Verdict: good";
    std::string reasons;
    add_reason(reasons, !q.encryption.share_passed, "E bits changed");
    add_reason(reasons, !q.encryption.bias_passed, "E worst bias");
    add_reason(reasons, q.decryption_measured && !q.decryption.share_passed, "D bits changed");
    add_reason(reasons, q.decryption_measured && !q.decryption.bias_passed, "D worst bias");
    return "Verdict: weak (" + reasons + " out of bounds)";
}
