/*
 * Estimates how often flipping chosen input bits changes each output bit of the cipher, and tests
 * the counts against a fair coin. judge_avalanche has parts_of lay out the flips, then keeps one
 * Tally per part and direction across its looks. At each look take_samples tops the tally up to a
 * new sample total and judge_tally tests all the counts so far, so the two must run in that order.
 * Worker threads share only a chunk counter and a locked merge, and each chunk seeds its own
 * generator, which keeps the counts independent of the thread count.
 */
#include "avalanche_judge.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <thread>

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
        // The by-value seed advances at each call, so the four words are a bijective mix of four
        // different inputs. They cannot all be zero, the one state that a xoshiro generator never
        // leaves.
        for (auto& w : s)
            w = splitmix(seed);
    }
    std::uint64_t next()
    {
        const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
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
    // The largest p asked for here is JUDGE_ALPHA / 3, about 3.3e-5, whose z is about 3.99.
    // Smaller tails have their root above 4, and as the tail is convex there, Newton's steps climb
    // to it from below.
    double z = 4;
    for (int i = 0; i < 60; ++i) {
        const double tail = 0.5 * std::erfc(z / std::sqrt(2.0));
        const double density = std::exp(-z * z / 2) / std::sqrt(2 * M_PI);
        // The tail's derivative is minus the density, which turns Newton's usual subtraction into
        // an addition.
        z += (tail - p) / density;
    }
    return z;
}

// A part: its rows, each the list of input bits that it flips.
struct Part {
    std::string name;
    std::vector<std::vector<int>> rows;
    int samples;
};

// The position of a row in its part is what JudgePart::worst_row later reports, so rows must be
// added in the order of input bits or words.
std::vector<Part> parts_of(const CipherDesc& desc, const JudgePlan& plan)
{
    const int w = desc.words;
    std::vector<Part> parts;
    if (plan.all_samples > 0) {
        Part all{"every bit", {}, plan.all_samples};
        for (int i = 0; i < 32 * w; ++i)
            all.rows.push_back({i});
        parts.push_back(all);
    }
    auto in_every_word = [&](const std::string& name, std::vector<int> bits) {
        Part p{name, {}, plan.top_samples};
        for (int word = 0; word < w; ++word) {
            std::vector<int> row;
            for (int b : bits)
                row.push_back(32 * word + b);
            p.rows.push_back(row);
        }
        parts.push_back(p);
    };
    for (int b : plan.bits)
        in_every_word("bit " + std::to_string(b), {b});
    if (plan.bits_30_31)
        in_every_word("bits 30+31", {30, 31});
    // A single word has no neighbour, and a part without rows would make judge_tally divide alpha
    // by zero.
    if (plan.neighbours && w > 1) {
        Part p{"bit 31 of words w and w+1", {}, plan.top_samples};
        // Bit 31 of the next word is 32 * (word + 1) + 31, hence the 63: word 0 gives the input
        // bits 31 and 63.
        for (int word = 0; word + 1 < w; ++word)
            p.rows.push_back({32 * word + 31, 32 * word + 63});
        parts.push_back(p);
    }
    return parts;
}

// Running counts of one part in one direction. pairs[r * bits + j] is the number of samples in
// which the flips of row r changed output bit j; samples tells how many are already in, and so
// where the next look resumes.
struct Tally {
    int rows = 0;
    int bits = 0;
    int samples = 0;
    std::vector<std::uint32_t> pairs;
};

// Samples per chunk, the unit that a thread claims and that one generator serves. Another value
// would draw other blocks for the same seed.
constexpr int CHUNK = 1024;

// Samples [from, to) of a part in one direction, on the plan's threads; the
// blocks of chunk c come from a generator of their own.
void take_samples(const CipherDesc& desc, bool encrypt, const Part& part, std::uint64_t stream,
                  const JudgePlan& plan, Tally& t, int to)
{
    const int from = t.samples;
    // The chunk holding `from` may be half done. Going from 512 to 2048 samples covers chunks 0
    // and 1, and chunk 0 is generated again with its first 512 samples skipped.
    const int first_chunk = from / CHUNK, end_chunk = (to + CHUNK - 1) / CHUNK;
    std::atomic<int> next{first_chunk};
    std::mutex merge;
    const std::size_t w = static_cast<std::size_t>(desc.words);
    // One unflipped block and one block per row. With 4 words, "every bit" has 128 rows, so a
    // sample is 129 blocks and a group is 2048 / 129 = 15 samples.
    const std::size_t per_sample = 1 + static_cast<std::size_t>(t.rows);
    // Samples go through the transform in groups of about 2048 blocks.
    const std::size_t group = std::max<std::size_t>(1, 2048 / per_sample);
    // Several workers call this at once with the same context, so a plan's transform must not
    // change shared state without its own locking. The count can be zero.
    const auto transform = [&](std::uint32_t* blocks, std::size_t count) {
        if (plan.transform) {
            plan.transform(plan.context, encrypt, blocks, count);
            return;
        }
        for (std::size_t i = 0; i < count; ++i)
            (encrypt ? E : D)(desc, blocks + i * w);
    };
    auto work = [&] {
        std::vector<std::uint32_t> in(w), blocks(group * per_sample * w);
        std::vector<std::uint32_t> counts(t.pairs.size(), 0);
        // The atomic increment hands each chunk to exactly one worker.
        for (int c; (c = next++) < end_chunk;) {
            Xoshiro rng(stream * 0x100000001b3ull + static_cast<std::uint64_t>(c));
            std::size_t filled = 0;
            const auto count_group = [&] {
                transform(blocks.data(), filled * per_sample);
                for (std::size_t g = 0; g < filled; ++g) {
                    const std::uint32_t* base = blocks.data() + g * per_sample * w;
                    for (int row = 0; row < t.rows; ++row) {
                        const std::uint32_t* flipped = base + (1 + static_cast<std::size_t>(row)) * w;
                        std::uint32_t* row_counts =
                            counts.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(t.bits);
                        // diff &= diff - 1 clears the lowest set bit, so the loop runs once per
                        // changed bit. A diff of binary 1010 in word k counts the outputs 32 * k +
                        // 1 and 32 * k + 3.
                        for (std::size_t k = 0; k < w; ++k)
                            for (std::uint32_t diff = flipped[k] ^ base[k]; diff != 0; diff &= diff - 1)
                                ++row_counts[32 * k + static_cast<std::size_t>(std::countr_zero(diff))];
                    }
                }
                filled = 0;
            };
            for (int s = c * CHUNK; s < (c + 1) * CHUNK && s < to; ++s) {
                // One draw fills two words; with an odd word count the last high half is dropped.
                // This comes before the skip below, because skipped samples must still move the
                // generator on to the place where the earlier look stopped.
                for (std::size_t k = 0; k < w; k += 2) {
                    const std::uint64_t r = rng.next();
                    in[k] = static_cast<std::uint32_t>(r);
                    if (k + 1 < w)
                        in[k + 1] = static_cast<std::uint32_t>(r >> 32);
                }
                if (s < from)
                    continue;  // taken at an earlier look
                std::uint32_t* sample = blocks.data() + filled * per_sample * w;
                for (std::size_t b = 0; b < per_sample; ++b)
                    std::copy(in.begin(), in.end(), sample + b * w);
                for (int row = 0; row < t.rows; ++row)
                    for (int input : part.rows[static_cast<std::size_t>(row)])
                        sample[(1 + static_cast<std::size_t>(row)) * w + static_cast<std::size_t>(input / 32)] ^=
                            1u << (input % 32);
                if (++filled == group)
                    count_group();
            }
            // Counts the last, partly filled group. When nothing is left, filled is 0 and the
            // loops do nothing.
            count_group();
        }
        // Each worker counts privately and takes the lock once, at its end, so the counting itself
        // needs no synchronisation.
        const std::lock_guard<std::mutex> lock(merge);
        for (std::size_t i = 0; i < counts.size(); ++i)
            t.pairs[i] += counts[i];
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread works too; a plan with one thread starts none.
    for (int i = 1; i < plan.threads; ++i)
        pool.emplace_back(work);
    work();
    // The workers refer to locals of this function and add to t.pairs, so all must have ended
    // before the counts are read or the function returns.
    for (std::thread& th : pool)
        th.join();
    t.samples = to;
}

// The four tests on the counts; their failures go into the verdict.
void judge_tally(const Tally& t, double alpha, const std::string& where, JudgePart& part, JudgeVerdict& v)
{
    const double n = t.samples;
    const double m = static_cast<double>(t.rows) * t.bits;
    double total = 0, chi = 0, worst_pair = 0, worst_row = 0;
    part.samples = t.samples;
    for (int r = 0; r < t.rows; ++r) {
        double row = 0;
        for (int j = 0; j < t.bits; ++j) {
            const double c = t.pairs[static_cast<std::size_t>(r) * static_cast<std::size_t>(t.bits) +
                                     static_cast<std::size_t>(j)];
            // A fair pair count has mean n / 2 and deviation sqrt(n) / 2. With n = 512 and c =
            // 300, z is 88 / 22.63 = 3.89, and the bias stored below is 0.086.
            const double z = (2 * c - n) / std::sqrt(n);
            chi += z * z;
            if (std::fabs(z) > worst_pair) {
                worst_pair = std::fabs(z);
                part.worst_bias = c / n - 0.5;
                part.worst_row = r;
                part.worst_output = j;
            }
            row += c;
        }
        total += row;
        worst_row = std::max(worst_row, std::fabs((2 * row - n * t.bits) / std::sqrt(n * t.bits)));
    }
    v.worst_z = std::max(v.worst_z, worst_pair);
    // The first three figures are absolute values, so their alpha is halved for the two sides,
    // then divided by the number of rows or pairs tried. Chi-square fails only on the high side
    // and takes alpha whole; sqrt(2 * chi) - sqrt(2 * m - 1) is close to a standard normal for
    // large m.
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
    for (const auto& test : tests) {
        // Negative as soon as one test fails.
        v.margin = std::min(v.margin, test.bound - test.z);
        if (test.z > test.bound) {
            char text[200];
            std::snprintf(text, sizeof text, "%s%s, %s after %d samples: z %.2f over %.2f",
                          v.reason.empty() ? "" : "; ", where.c_str(), test.test, t.samples, test.z, test.bound);
            v.weak = true;
            v.reason += text;
            part.failed = true;
        }
    }
}

}  // namespace

JudgeVerdict judge_avalanche(const CipherDesc& desc, const JudgePlan& plan)
{
    JudgeVerdict v;
    const std::vector<Part> parts = parts_of(desc, plan);
    constexpr int LOOK_COUNT = 3;
    // Entry 2 * i is E of part i and entry 2 * i + 1 is D of it. They outlive the looks, so that
    // each look adds to the counts of the one before.
    std::vector<Tally> tallies(2 * parts.size());
    for (std::size_t i = 0; i < tallies.size(); ++i) {
        Tally& t = tallies[i];
        t.rows = static_cast<int>(parts[i / 2].rows.size());
        t.bits = 32 * desc.words;
        t.pairs.assign(static_cast<std::size_t>(t.rows) * static_cast<std::size_t>(t.bits), 0);
    }
    // v.weak is tested only between looks: a failing look still finishes its other parts, and the
    // reason may name several failures.
    for (int look = 0; look < LOOK_COUNT && !v.weak; ++look) {
        // Looks after 1/16, 1/4 and all of the samples; the margin and the
        // parts are those of the last look.
        v.margin = 1e9;
        v.parts.clear();
        for (std::size_t i = 0; i < tallies.size(); ++i) {
            const Part& part = parts[i / 2];
            const bool encrypt = i % 2 == 0;
            // The shift is 4, 2, then 0: 131072 samples give looks at 8192, 32768 and 131072. The
            // floor of 1 keeps n above zero in judge_tally's divisions.
            const int until = std::max(1, part.samples >> (2 * (LOOK_COUNT - 1 - look)));
            // The stream depends on the tally but not on the look, which is what lets a later look
            // regenerate and skip the samples already taken.
            take_samples(desc, encrypt, part, plan.seed + 0x51ed * static_cast<std::uint64_t>(i + 1), plan, tallies[i],
                         until);
            JudgePart result{part.name, encrypt ? 'E' : 'D'};
            judge_tally(tallies[i], JUDGE_ALPHA / LOOK_COUNT, std::string(1, result.direction) + " " + part.name,
                        result, v);
            v.parts.push_back(result);
        }
    }
    return v;
}

// The result points into v.parts and lasts no longer than that vector's elements. On a tie the
// earlier part wins, and an empty prefix matches every part.
const JudgePart* worst_part(const JudgeVerdict& v, const std::string& prefix)
{
    const JudgePart* worst = nullptr;
    for (const JudgePart& p : v.parts)
        if (p.name.compare(0, prefix.size(), prefix) == 0 &&
            (!worst || std::fabs(p.worst_bias) > std::fabs(worst->worst_bias)))
            worst = &p;
    return worst;
}

}  // namespace test
