// The quality test of cipher_key over many keys, in-process, on every core
// that the process may use (or on as many threads as given):
//   check: random 32-byte keys, the time of the test per key, good and
//          weak keys apart, by block length, and the share that it calls
//          weak, with the stage that failed;
//   new:   make_key with a seeded candidate source, the distribution of the
//          candidates needed and the time per key;
//   fast:  make_key plain and with --fast's search from the same seeds, and
//          the encryption speed of their keys on one thread (best of three),
//          with the geometric mean of the ratio;
//   shapes: the largest shape of all, made by hand, and for block lengths
//          from 2 to 31 words the good key from the seed whose test has the
//          most work, and the time of those tests (a good key takes every
//          sample).
// Run: build/release/bench/key_bench [what: check, new, fast, shapes or all]
//      [runs, default 100] [seed, default 1] [threads, default all cores]
//      [seconds of the fast search, default 10]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cli/usable_cores.h"
#include "core/cipher_desc.h"
#include "keytool/key_maker.h"
#include "keytool/key_quality.h"
#include "keytool/key_speed.h"

namespace {

using Clock = std::chrono::steady_clock;

int threads = 1;

bool measure(const CipherDesc& desc, std::size_t bytes, KeyQuality& q)
{
    return measure_key_quality(desc, bytes, {cipher_seed(desc), threads}, q);
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void print_times(const char* what, const std::vector<double>& t)
{
    double sum = 0;
    for (double x : t)
        sum += x;
    std::printf("%s: mean %.3f s, median %.3f s, 90%% %.3f s, 99%% %.3f s, max %.3f s\n", what,
                sum / static_cast<double>(t.size()), quantile(t, 0.5), quantile(t, 0.9), quantile(t, 0.99),
                quantile(t, 1.0));
}

RandomSource seeded_source(std::mt19937_64& rng)
{
    return [&rng](unsigned char* bytes, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<unsigned char>(rng());
        return true;
    };
}

std::vector<unsigned char> random_key(std::mt19937_64& rng, std::size_t bytes)
{
    std::vector<unsigned char> key(bytes);
    for (auto& b : key)
        b = static_cast<unsigned char>(rng());
    return key;
}

const char* failed_stage(const KeyQuality& q)
{
    const char* const names[STAGE_COUNT] = {"stage 1", "stage 2", "stage 3"};
    for (int s = 0; s < STAGE_COUNT; ++s)
        if (!direction_passed(q.stages[s].encryption) || !direction_passed(q.stages[s].decryption))
            return names[s];
    return "none";
}

void bench_check(int runs, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<double> times, good_times, weak_times;
    std::map<int, std::vector<double>> by_words;  // good keys, by block length in groups of 8 words
    std::map<std::string, int> stages;
    int weak = 0;
    for (int r = 0; r < runs; ++r) {
        const std::vector<unsigned char> key = random_key(rng, 32);
        CipherPtr desc(derive_cipher_bytes(key.data(), key.size()));
        KeyQuality q;
        const Clock::time_point start = Clock::now();
        if (!desc || !measure(*desc, key.size(), q)) {
            std::puts("Out of memory");
            std::exit(1);
        }
        const double t = seconds_since(start);
        times.push_back(t);
        (q.good ? good_times : weak_times).push_back(t);
        if (q.good)
            by_words[(desc->words - 2) / 8].push_back(t);
        weak += q.good ? 0 : 1;
        ++stages[failed_stage(q)];
    }
    std::printf("check, %d random keys of 32 bytes: weak %d (%.1f%%), good %d (%.1f%%); failed first in:", runs,
                weak, 100.0 * weak / runs, runs - weak, 100.0 * (runs - weak) / runs);
    for (const auto& [stage, count] : stages)
        if (stage != "none")
            std::printf(" %s %d", stage.c_str(), count);
    std::puts("");
    print_times("check time", times);
    if (!good_times.empty())
        print_times("check time, good keys", good_times);
    if (!weak_times.empty())
        print_times("check time, weak keys", weak_times);
    for (const auto& [group, t] : by_words) {
        char what[64];
        std::snprintf(what, sizeof what, "check time, good keys of %d to %d words (%zu)", 2 + 8 * group,
                      std::min(31, 9 + 8 * group), t.size());
        print_times(what, t);
    }
}

void bench_new(int runs, std::uint64_t seed)
{
    std::vector<double> times;
    std::map<int, int> histogram;
    double candidates = 0;
    for (int r = 0; r < runs; ++r) {
        std::mt19937_64 rng(seed * 1000003u + static_cast<std::uint64_t>(r));
        MadeKey made;
        const Clock::time_point start = Clock::now();
        if (make_key(seeded_source(rng), {DEFAULT_KEY_BYTES, threads, 0}, made) != MakeResult::DONE) {
            std::puts("make_key failed");
            std::exit(1);
        }
        times.push_back(seconds_since(start));
        ++histogram[made.candidates];
        candidates += made.candidates;
    }
    std::printf("new, %d keys of 32 bytes: candidates mean %.2f; runs by candidates:", runs, candidates / runs);
    for (const auto& [n, count] : histogram)
        std::printf(" %d:%d", n, count);
    std::puts("");
    print_times("new time", times);
}

// The work of a whole test for a good key: the samples of both stages times
// the rounds of their blocks.
double test_cost(const CipherDesc& d)
{
    const double rounds = static_cast<double>(d.steps) * d.passes * d.funcsize;
    double blocks = 0;
    for (int s = 0; s < STAGE_COUNT; ++s)
        blocks += stage_samples(d.words, static_cast<Stage>(s)) * (stage_rows(static_cast<Stage>(s), d.words) + 1.0);
    return rounds * blocks;
}

void print_stages(const KeyQuality& q)
{
    for (int s = 0; s < STAGE_COUNT; ++s)
        std::printf("%s%d", s == 0 ? "" : " + ", q.stages[s].samples);
}

// A weak key's test stops early, so the time that a shape costs is that of
// a good key: for each block length, the costliest of the keys from the seed
// that pass (tried from the costliest down, at most 400 of them).
void bench_shapes(std::uint64_t seed)
{
    constexpr int WORDS[] = {2, 3, 4, 8, 16, 24, 31};
    constexpr std::size_t TRIED = 400;
    std::map<int, std::vector<std::pair<double, std::vector<unsigned char>>>> by_words;
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 1000000; ++i) {
        std::vector<unsigned char> key = random_key(rng, MIN_SECRET_BYTES);
        CipherPtr desc(derive_cipher_bytes(key.data(), key.size()));
        by_words[desc->words].emplace_back(test_cost(*desc), std::move(key));
    }
    std::printf("costliest good keys among 1000000 keys of %zu bytes, by block length:\n", MIN_SECRET_BYTES);
    for (int words : WORDS) {
        auto& keys = by_words[words];
        const std::size_t tried = std::min(TRIED, keys.size());
        std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(tried), keys.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        bool found = false;
        for (std::size_t k = 0; k < tried && !found; ++k) {
            const std::vector<unsigned char>& key = keys[k].second;
            CipherPtr desc(derive_cipher_bytes(key.data(), key.size()));
            KeyQuality q;
            if (!measure(*desc, key.size(), q))
                std::exit(1);
            if (!q.good)
                continue;
            found = true;
            double best = 1e9;
            for (int rep = 0; rep < 3; ++rep) {
                const Clock::time_point start = Clock::now();
                if (!measure(*desc, key.size(), q))
                    std::exit(1);
                best = std::min(best, seconds_since(start));
            }
            std::printf("  blocksize = %d, rounds = %d * %d, funcsize = %d (%zu. costliest): ", desc->words * 4,
                        desc->steps, desc->passes, desc->funcsize, k + 1);
            print_stages(q);
            std::printf(" samples, %.3f s (best of 3)\n", best);
        }
        if (!found)
            std::printf("  blocksize = %d: none of the %zu costliest keys passes\n", 4 * words, tried);
    }
}

// The largest shape of all, made by hand: 31 words, 127 steps x 8 passes,
// F of 31 leaves that all read the data word, so that no operator folds.
void bench_largest_shape(std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    CipherDesc d{};
    d.words = MAX_WORDS;
    d.steps = MAX_STEPS;
    d.passes = MAX_PASSES;
    d.funcsize = MAX_FUNCSIZE;
    std::vector<std::uint32_t> K(static_cast<std::size_t>(d.steps * d.passes));
    std::vector<RoundStep> steps(static_cast<std::size_t>(d.steps));
    std::vector<FuncNode> nodes(static_cast<std::size_t>(d.funcsize));
    for (auto& k : K)
        k = static_cast<std::uint32_t>(rng());
    for (auto& p : d.P)
        p = static_cast<std::uint32_t>(rng());
    for (auto& st : steps) {
        st.target = static_cast<std::int32_t>(rng() % 31);
        st.source = static_cast<std::int32_t>((static_cast<std::uint64_t>(st.target) + 1 + rng() % 30) % 31);
        st.op = static_cast<std::int32_t>(rng() & 1);
    }
    for (auto& n : nodes)
        n = {static_cast<Opcode>(rng() % OPERATOR_COUNT), 1};
    d.K = K.data();
    d.step_list = steps.data();
    d.node_list = nodes.data();
    KeyQuality q;
    double best = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
        const Clock::time_point start = Clock::now();
        // Made by hand from no key: of a key's length that the test accepts.
        if (!measure(d, MIN_SECRET_BYTES, q))
            std::exit(1);
        best = std::min(best, seconds_since(start));
    }
    std::printf("largest shape by hand: blocksize = %d, rounds = %d * %d, funcsize = %d: ", d.words * 4, d.steps,
                d.passes, d.funcsize);
    print_stages(q);
    std::printf(" samples, %.3f s (best of 3), %s\n", best, q.good ? "good" : "weak");
}

// The speed of a key's encryption on one thread, the best of three.
double encrypt_speed(const std::vector<unsigned char>& key)
{
    CipherPtr desc(derive_cipher_bytes(key.data(), key.size()));
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        CipherSpeed speed;
        if (!desc || !measure_speed(*desc, 1, speed))
            std::exit(1);
        best = std::max(best, speed.encrypt_one);
    }
    return best;
}

void bench_fast(int runs, std::uint64_t seed, double seconds)
{
    double log_ratio = 0;
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        MadeKey plain, fast;
        std::mt19937_64 plain_rng(seed * 1000003u + static_cast<std::uint64_t>(r) + 500000u);
        std::mt19937_64 fast_rng(seed * 1000003u + static_cast<std::uint64_t>(r) + 500000u);
        const Clock::time_point start = Clock::now();
        if (make_key(seeded_source(plain_rng), {DEFAULT_KEY_BYTES, threads, 0}, plain) != MakeResult::DONE ||
            make_key(seeded_source(fast_rng), {DEFAULT_KEY_BYTES, threads, seconds}, fast) != MakeResult::DONE) {
            std::puts("make_key failed");
            std::exit(1);
        }
        times.push_back(seconds_since(start));
        const double a = encrypt_speed(plain.key), b = encrypt_speed(fast.key);
        log_ratio += std::log(b / a);
        std::printf("run %d: new %.0f MB/s, new --fast %.0f MB/s (%.2fx; %d tested of %d candidates)\n", r, a / 1e6,
                    b / 1e6, b / a, fast.tested, fast.candidates);
        std::fflush(stdout);
    }
    std::printf("new --fast against new, %d seeds, %.0f s search: encryption %.2fx faster (geometric mean)\n", runs,
                seconds, std::exp(log_ratio / runs));
    print_times("new and new --fast time", times);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "all";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 100;
    const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    threads = argc > 4 ? std::atoi(argv[4]) : usable_cores();
    const double seconds = argc > 5 ? std::atof(argv[5]) : FAST_SEARCH_SECONDS;
    if (runs < 1 || threads < 1 || seconds <= 0 ||
        (what != "check" && what != "new" && what != "fast" && what != "shapes" && what != "all")) {
        std::puts("usage: key_bench [check|new|fast|shapes|all] [runs] [seed] [threads] [fast seconds]");
        return 1;
    }
    std::printf("seed %llu, %d threads\n", static_cast<unsigned long long>(seed), threads);
    if (what == "shapes" || what == "all") {
        bench_largest_shape(seed);
        bench_shapes(seed);
    }
    if (what == "check" || what == "all")
        bench_check(runs, seed);
    if (what == "new" || what == "all")
        bench_new(runs, seed);
    if (what == "fast" || what == "all")
        bench_fast(runs, seed, seconds);
    return 0;
}
