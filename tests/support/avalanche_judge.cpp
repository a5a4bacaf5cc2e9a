/*
 * Flips single input bits of random blocks, counts which output bits change under E and D, and
 * calls the cipher weak when the counts stray too far from one half. judge_avalanche holds four
 * tallies, one for each direction and part, each with its own generator. At every look
 * take_samples tops a tally up and judge_tally turns its counts into z-scores and records failures
 * in the shared verdict. Tallies and generators live across the looks, so a later look adds to the
 * earlier samples. The same seed and plan repeat the same verdict.
 */
#include "avalanche_judge.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include "core/block_transform.h"

namespace test {

namespace {

std::uint64_t splitmix(std::uint64_t& x)
{
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

struct Xoshiro {
    std::uint64_t s[4];
    explicit Xoshiro(std::uint64_t seed)
    {
        // splitmix advances seed by reference, so the four words come from four different inputs.
        // Its mixing is one-to-one, so they differ from each other and the state cannot be all
        // zero, which xoshiro would never leave.
        for (auto& w : s)
            w = splitmix(seed);
    }
    std::uint64_t next()
    {
        const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
        // Both this and the result need s[1] as it was before the updates below, whose order is
        // part of the generator.
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = std::rotl(s[3], 45);
        return result;
    }
};

// The z with P(Z > z) = p, by Newton's method on the upper tail.
double upper_z(double p)
{
    double z = 4;
    for (int i = 0; i < 60; ++i) {
        const double tail = 0.5 * std::erfc(z / std::sqrt(2.0));
        const double density = std::exp(-z * z / 2) / std::sqrt(2 * M_PI);
        // The tail's slope is minus the density, so the correction is added. p has to be small:
        // from the start at 4, a p of 0.05 would throw the first step to about -370. The largest p
        // used here is JUDGE_ALPHA / 3, whose z is close to 4.
        z += (tail - p) / density;
    }
    return z;
}

struct Part {
    const char* name;
    bool top;  // bit 31 of every word alone
    int samples;
};

struct Tally {
    int words = 0;
    int rows = 0;
    int bits = 0;
    int samples = 0;
    // Row by row, rows * bits counters: entry r * bits + j counts the samples in which flipping
    // the input bit of row r changed output bit j.
    std::vector<std::uint32_t> pairs;
};

int input_of(const Part& part, int row)
{
    // Row 2 of the top part is input bit 95, which is bit 31 of word 2.
    return part.top ? 32 * row + 31 : row;
}

// until is a total, not an increment: t.samples carries on from the last call.
void take_samples(const CipherDesc& desc, bool encrypt, const Part& part, Xoshiro& rng, Tally& t, int until)
{
    const std::size_t w = static_cast<std::size_t>(desc.words);
    std::vector<std::uint32_t> in(w), base(w), flipped(w);
    void (*transform)(const CipherDesc&, std::uint32_t*) = encrypt ? E : D;
    for (; t.samples < until; ++t.samples) {
        // One draw fills two words; with an odd word count the upper half of the last draw is
        // dropped.
        for (std::size_t k = 0; k < w; k += 2) {
            const std::uint64_t r = rng.next();
            in[k] = static_cast<std::uint32_t>(r);
            if (k + 1 < w)
                in[k + 1] = static_cast<std::uint32_t>(r >> 32);
        }
        base = in;
        transform(desc, base.data());
        for (int row = 0; row < t.rows; ++row) {
            flipped = in;
            const int input = input_of(part, row);
            flipped[static_cast<std::size_t>(input / 32)] ^= 1u << (input % 32);
            transform(desc, flipped.data());
            std::uint32_t* counts = t.pairs.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(t.bits);
            // Clearing the lowest set bit each time visits just the bits that changed.
            for (std::size_t k = 0; k < w; ++k)
                for (std::uint32_t diff = flipped[k] ^ base[k]; diff != 0; diff &= diff - 1)
                    ++counts[32 * k + static_cast<std::size_t>(std::countr_zero(diff))];
        }
    }
}

// The four tests on the counts; their failures go into the verdict.
void judge_tally(const Tally& t, double alpha, const char* where, bool* failed, JudgeVerdict& v)
{
    const double n = t.samples;
    const double m = static_cast<double>(t.rows) * t.bits;
    double total = 0, chi = 0, worst_pair = 0, worst_row = 0;
    for (int r = 0; r < t.rows; ++r) {
        double row = 0;
        for (int j = 0; j < t.bits; ++j) {
            const double c = t.pairs[static_cast<std::size_t>(r) * static_cast<std::size_t>(t.bits) +
                                     static_cast<std::size_t>(j)];
            // A count with chance one half has mean n/2 and deviation sqrt(n)/2. With n = 8192, c
            // = 4277 gives 362 / 90.5, a z of about 4.
            const double z = (2 * c - n) / std::sqrt(n);
            chi += z * z;
            worst_pair = std::max(worst_pair, std::fabs(z));
            row += c;
        }
        total += row;
        worst_row = std::max(worst_row, std::fabs((2 * row - n * t.bits) / std::sqrt(n * t.bits)));
    }
    v.worst_z = std::max(v.worst_z, worst_pair);
    // The order here is the last index of JudgeVerdict::failed. The two-sided tests halve alpha,
    // and row and pair also divide it by the number of figures the worst was picked from.
    // Chi-square is one-sided: only too much spread fails.
    const struct {
        const char* test;
        double z;
        double bound;
    } tests[] = {
        {"share", std::fabs((2 * total - n * m) / std::sqrt(n * m)), upper_z(alpha / 2)},
        {"row", worst_row, upper_z(alpha / (2 * t.rows))},
        {"pair", worst_pair, upper_z(alpha / (2 * m))},
        {"chi-square", std::sqrt(2 * chi) - std::sqrt(2 * m - 1), upper_z(alpha)},
    };
    for (std::size_t i = 0; i < std::size(tests); ++i) {
        // Goes negative as soon as a test exceeds its bound.
        v.margin = std::min(v.margin, tests[i].bound - tests[i].z);
        if (tests[i].z > tests[i].bound) {
            char text[160];
            std::snprintf(text, sizeof text, "%s%s, %s after %d samples: z %.2f over %.2f",
                          v.reason.empty() ? "" : "; ", where, tests[i].test, t.samples, tests[i].z, tests[i].bound);
            v.weak = true;
            v.reason += text;
            failed[i] = true;
        }
    }
}

}  // namespace

JudgeVerdict judge_avalanche(const CipherDesc& desc, const JudgePlan& plan)
{
    JudgeVerdict v;
    v.margin = 1e9;
    const Part parts[] = {{"every bit", false, plan.all_samples}, {"bit 31", true, plan.top_samples}};
    constexpr int LOOK_COUNT = 3;
    Tally tallies[2][2];
    std::vector<Xoshiro> rngs;
    for (int d = 0; d < 2; ++d)
        for (int p = 0; p < 2; ++p) {
            Tally& t = tallies[d][p];
            t.words = desc.words;
            t.rows = parts[p].top ? desc.words : 32 * desc.words;
            t.bits = 32 * desc.words;
            t.pairs.assign(static_cast<std::size_t>(t.rows) * static_cast<std::size_t>(t.bits), 0);
            // Pushed in the order 2 * d + p, the index used to fetch them below.
            rngs.emplace_back(plan.seed + static_cast<std::uint64_t>(2 * d + p));
        }
    // weak is tested only between looks, so the look that fails still judges all four tallies and
    // the reason can name several.
    for (int look = 0; look < LOOK_COUNT && !v.weak; ++look) {
        // Looks after 1/16, 1/4 and all of the samples; the margin is that
        // of the last look.
        v.margin = 1e9;
        for (int d = 0; d < 2; ++d)
            for (int p = 0; p < 2; ++p) {
                // Shifts by 4, 2 and 0: 8192 samples give totals of 512, 2048 and 8192.
                const int until = parts[p].samples >> (2 * (LOOK_COUNT - 1 - look));
                take_samples(desc, d == 0, parts[p], rngs[static_cast<std::size_t>(2 * d + p)], tallies[d][p],
                             until);
                char where[32];
                std::snprintf(where, sizeof where, "%c %s", d == 0 ? 'E' : 'D', parts[p].name);
                judge_tally(tallies[d][p], JUDGE_ALPHA / LOOK_COUNT, where, v.failed[d][p], v);
            }
    }
    return v;
}

}  // namespace test
