// The verdicts of cipher_key's quality test against the slow judge of the
// tests (tests/support/avalanche_judge.h), over random keys from a printed
// seed: how often a key called good is weak by the judge (false good), how
// often a key called weak passes the judge (false weak), with 95 % Wilson
// intervals, and the share of keys that pass. The keys are shared out over
// threads, one judge on each; the judge walks the reference cipher and
// takes hours for the largest shapes of a good key.
//
// The judge takes four times the quality test's samples of every bit and of
// bit 31, on every part (bits 31, 30, 30+31, 23, 16, 15, 7 and bit 31 of
// neighbouring words).
// Run: build/release/bench/key_judge_bench [keys, default 200] [seed, default 1] [threads, default 4]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/cipher_desc.h"
#include "keytool/key_quality.h"
#include "tests/support/avalanche_judge.h"

namespace {

struct Row {
    bool done = false;
    int words = 0;
    bool good = false;       // by the quality test
    bool judged_weak = false;
    std::string reason;
    std::string verdict;
};

void wilson(const char* what, int hits, int n)
{
    if (n == 0) {
        std::printf("%s: no keys\n", what);
        return;
    }
    const double z = 1.959964, p = static_cast<double>(hits) / n;
    const double centre = (p + z * z / (2 * n)) / (1 + z * z / n);
    const double half = z * std::sqrt(p * (1 - p) / n + z * z / (4.0 * n * n)) / (1 + z * z / n);
    std::printf("%s: %d of %d = %.1f%%, 95%% interval %.1f%% to %.1f%%\n", what, hits, n, 100 * p,
                100 * std::max(0.0, centre - half), 100 * std::min(1.0, centre + half));
}

}  // namespace

int main(int argc, char** argv)
{
    const int keys = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
    if (keys < 1 || threads < 1) {
        std::puts("usage: key_judge_bench [keys] [seed] [threads]");
        return 1;
    }
    std::printf("seed %llu, %d keys of 32 bytes\n", static_cast<unsigned long long>(seed), keys);
    std::vector<std::vector<unsigned char>> key_list(static_cast<std::size_t>(keys));
    std::mt19937_64 rng(seed);
    for (auto& key : key_list) {
        key.resize(32);
        for (auto& b : key)
            b = static_cast<unsigned char>(rng());
    }
    std::vector<Row> rows(key_list.size());
    std::atomic<std::size_t> next{0};
    std::mutex print;
    auto work = [&] {
        for (std::size_t i; (i = next++) < key_list.size();) {
            CipherPtr desc(derive_cipher_bytes(key_list[i].data(), key_list[i].size()));
            KeyQuality q;
            if (!desc || !measure_key_quality(*desc, key_list[i].size(), {cipher_seed(*desc), 1}, q))
                std::exit(1);
            // Four times the quality test's samples.
            test::JudgePlan plan;
            plan.all_samples = 4 * stage_samples(desc->words, Stage::ALL_BITS);
            plan.top_samples = 4 * stage_samples(desc->words, Stage::TOP_BITS);
            plan.seed += seed * 1000003u + i;
            plan.threads = 1;
            const test::JudgeVerdict v = test::judge_avalanche(*desc, plan);
            Row& r = rows[i];
            r = {true, desc->words, q.good, v.weak, v.reason, verdict_text(q)};
            const std::lock_guard<std::mutex> lock(print);
            std::printf("key %zu: %d words, rounds %d * %d, funcsize %d; check %s; judge %s %s\n", i, desc->words,
                        desc->steps, desc->passes, desc->funcsize, r.verdict.c_str(), v.weak ? "weak:" : "good",
                        v.reason.c_str());
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(work);
    for (auto& t : pool)
        t.join();
    int good = 0, false_good = 0, weak = 0, false_weak = 0, judged_good = 0;
    for (const Row& r : rows) {
        good += r.good ? 1 : 0;
        false_good += r.good && r.judged_weak ? 1 : 0;
        weak += r.good ? 0 : 1;
        false_weak += !r.good && !r.judged_weak ? 1 : 0;
        judged_good += r.judged_weak ? 0 : 1;
    }
    wilson("keys that check passes", good, keys);
    wilson("keys that the judge passes", judged_good, keys);
    wilson("false good (judge weak among check good)", false_good, good);
    wilson("false weak (judge good among check weak)", false_weak, weak);
    return 0;
}
