// cipher_key and its quality test: verdicts against a slow judge of our own
// and against the emitted diffusion test built with cc and run, keys made by
// `new`, files that must stay as they were, messages and statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/output_file.h"
#include "core/block_transform.h"
#include "keytool/key_quality.h"
#include "tests/support/avalanche_judge.h"
#include "tests/support/other_user.h"
#include "tests/support/test_support.h"

namespace {

constexpr std::uint32_t SEED = 0x6B657931;

std::string summary_line(const CipherDesc& d)
{
    char line[128];
    std::snprintf(line, sizeof line, "blocksize = %d, rounds = %d * %d, funcsize = %d\n", d.words * 4, d.steps,
                  d.passes, d.funcsize);
    return line;
}

// The figures of one direction of the first stage in the report of
// cipher_key.
struct Figures {
    double percent;
    double percent_bound;
    int row;
    double row_percent;
    double row_bound;
    double bias;
    int input;
    int output;
    double bias_bound;
    double chi;
    double chi_bound;
    double entropy;
};

std::optional<Figures> parse_figures(const std::string& text, char direction)
{
    const char head[] = {'\n', direction, ':', ' ', '\0'};
    const std::size_t at = text.find(head);
    if (at == std::string::npos)
        return std::nullopt;
    Figures f{};
    char format[320];
    std::snprintf(format, sizeof format,
                  "%c: bits changed %%lf%%%% (50%%%% +- %%lf%%%%), worst input bit %%d changes %%lf%%%% (50%%%% +- "
                  "%%lf%%%%), worst pair %%lf (input bit %%d, output bit %%d; +- %%lf), chi-square %%lf (at most "
                  "%%lf), entropy %%lf",
                  direction);
    if (std::sscanf(text.c_str() + at + 1, format, &f.percent, &f.percent_bound, &f.row, &f.row_percent,
                    &f.row_bound, &f.bias, &f.input, &f.output, &f.bias_bound, &f.chi, &f.chi_bound,
                    &f.entropy) != 12)
        return std::nullopt;
    return f;
}

// The share of changed bits that the emitted diffusion test of the key
// reports (cc, one thread, one second), and the number of sample blocks it
// went through; nothing when cc is missing.
struct Emitted {
    double percent;
    double samples;
};

std::optional<Emitted> emitted_share(const test::Bytes& key)
{
    test::TempDir dir;
    test::write_file(dir.file("k"), key);
    const test::RunResult gen = test::run(CIPHER_GEN, {"k", "-t", "difftest.c"}, dir.path());
    EXPECT_EQ(gen.status, 0) << gen.out;
    const test::RunResult cc =
        test::shell("cd '" + dir.path() + "' && cc -O2 -o difftest difftest.c -lm -pthread");
    EXPECT_EQ(cc.status, 0) << cc.out;
    const test::RunResult r = test::run(dir.file("difftest"), {"1", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    unsigned long long processed = 0, changed = 0;
    double rate = 0, percent = 0;
    if (std::sscanf(r.out.c_str(), "Bits processed: %llu (%lfMbit/s) Bits changed: %llu (%lf%%)", &processed, &rate,
                    &changed, &percent) != 4) {
        ADD_FAILURE() << "not a report:\n" << r.out;
        return std::nullopt;
    }
    const double bits = 32.0 * test::derive(key)->words;
    return Emitted{percent, static_cast<double>(processed) / (bits * bits)};
}

// The spread of the share of changed bits of E from one sample block to the
// next, by the reference evaluator over blocks of another seed.
double share_spread(const CipherDesc& desc, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    const int words = desc.words;
    std::vector<double> shares;
    std::vector<std::uint32_t> in(static_cast<std::size_t>(words)), out0, out;
    for (int s = 0; s < 48; ++s) {
        for (auto& w : in)
            w = static_cast<std::uint32_t>(rng());
        out0 = in;
        E(desc, out0.data());
        long changed = 0;
        for (int i = 0; i < 32 * words; ++i) {
            out = in;
            out[static_cast<std::size_t>(i / 32)] ^= 1u << (i % 32);
            E(desc, out.data());
            for (std::size_t k = 0; k < out.size(); ++k)
                changed += std::popcount(out[k] ^ out0[k]);
        }
        shares.push_back(static_cast<double>(changed) / (1024.0 * words * words));
    }
    double mean = 0, var = 0;
    for (double x : shares)
        mean += x / static_cast<double>(shares.size());
    for (double x : shares)
        var += (x - mean) * (x - mean) / static_cast<double>(shares.size() - 1);
    return std::sqrt(var);
}

// The emitted test and cipher_key measure the same figure of the same
// cipher from different sample blocks: they must agree within five standard
// errors of the two means.
void expect_same_share(const test::Bytes& key, double check_percent, int check_samples, const Emitted& emitted)
{
    const CipherPtr desc = test::derive(key);
    const double spread = 100.0 * share_spread(*desc, SEED + 99);
    const double tolerance = 5.0 * spread * std::sqrt(1.0 / check_samples + 1.0 / emitted.samples) + 0.002;
    EXPECT_NEAR(emitted.percent, check_percent, tolerance)
        << "spread per sample " << spread << "%, " << check_samples << " and " << emitted.samples << " samples";
}

struct CheckRun {
    int status;
    std::string out;
};

CheckRun check(const test::Bytes& key)
{
    test::TempDir dir;
    test::write_file(dir.file("k"), key);
    const test::RunResult r = test::run(CIPHER_KEY, {"check", "k"}, dir.path());
    return {r.status, r.out};
}

KeyQuality measured(const test::Bytes& key)
{
    KeyQuality q;
    EXPECT_TRUE(measure_key_quality(*test::derive(key), key.size(), q));
    return q;
}

// Keys of 16 to 48 bytes and cheap shapes found from the seed whose
// in-process figures satisfy the predicate.
template <typename Pred>
std::vector<test::Bytes> search_keys(std::uint32_t seed, std::size_t wanted, Pred pred)
{
    SCOPED_TRACE("search seed " + std::to_string(seed));
    std::printf("search seed = 0x%08X\n", seed);
    std::mt19937 rng(seed);
    std::vector<test::Bytes> found;
    for (int i = 0; i < 400 && found.size() < wanted; ++i) {
        test::Bytes key = test::random_bytes(rng, 16 + rng() % 33);
        const CipherPtr desc = test::derive(key);
        if (desc->words > 12 || desc->steps * desc->passes > 300)
            continue;
        if (pred(measured(key)))
            found.push_back(key);
    }
    return found;
}

// The judge is slow: its keys have small blocks and few rounds. Under the
// sanitizers it would take many minutes, so it runs in the optimised build.
double judge_cost(const CipherDesc& d)
{
    return static_cast<double>(d.words) * d.steps * d.passes * d.funcsize;
}

bool cheap_for_the_judge(const CipherDesc& d, double cost = 3200)
{
    return d.words <= 4 && judge_cost(d) <= cost;
}

bool judge_runs_here()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    return false;
#else
    return true;
#endif
}

constexpr const char* NO_JUDGE = "the slow judge runs in the optimised build only: under the sanitizers it takes too long";

// The judge's plan: twice the quality test's samples of every stage.
test::JudgePlan judge_plan(const CipherDesc& d)
{
    return {2 * stage_samples(d, Stage::ALL_BITS), 2 * stage_samples(d, Stage::TOP_BITS), 0x5EED0FA1ull};
}

// The share of changed bits over all flips, by the reference E over a few
// blocks of another generator.
double rough_share(const CipherDesc& desc, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    const std::size_t w = static_cast<std::size_t>(desc.words);
    std::vector<std::uint32_t> in(w), base, out;
    long changed = 0, bits = 0;
    for (int s = 0; s < 64; ++s) {
        for (auto& x : in)
            x = static_cast<std::uint32_t>(rng());
        base = in;
        E(desc, base.data());
        for (int i = 0; i < 32 * desc.words; ++i) {
            out = in;
            out[static_cast<std::size_t>(i / 32)] ^= 1u << (i % 32);
            E(desc, out.data());
            for (std::size_t k = 0; k < w; ++k)
                changed += std::popcount(out[k] ^ base[k]);
            bits += 32 * desc.words;
        }
    }
    return static_cast<double>(changed) / static_cast<double>(bits);
}

// The largest |z| of the share of output bits that flipping bit 31 of a
// word changes, by the reference E over 2048 blocks of another generator.
double rough_top_z(const CipherDesc& desc, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    const std::size_t w = static_cast<std::size_t>(desc.words);
    std::vector<std::uint32_t> in(w), base, out;
    std::vector<long> changed(w);
    constexpr int SAMPLES = 2048;
    for (int s = 0; s < SAMPLES; ++s) {
        for (auto& x : in)
            x = static_cast<std::uint32_t>(rng());
        base = in;
        E(desc, base.data());
        for (std::size_t word = 0; word < w; ++word) {
            out = in;
            out[word] ^= 1u << 31;
            E(desc, out.data());
            for (std::size_t k = 0; k < w; ++k)
                changed[word] += std::popcount(out[k] ^ base[k]);
        }
    }
    const double bits = 32.0 * desc.words * SAMPLES;
    double worst = 0;
    for (long c : changed)
        worst = std::max(worst, std::fabs(2.0 * static_cast<double>(c) - bits) / std::sqrt(bits));
    return worst;
}

struct Judged {
    test::Bytes key;
    test::JudgeVerdict verdict;
};

// Keys of 16 to 48 bytes from the seed whose cipher satisfies the first
// predicate and whose verdict by the judge of the plan the second.
template <typename DescOk, typename VerdictOk>
std::vector<Judged> judged_keys(std::uint32_t seed, std::size_t wanted, int tries, DescOk desc_ok,
                                const std::function<test::JudgePlan(const CipherDesc&)>& plan, VerdictOk verdict_ok)
{
    std::printf("search seed = 0x%08X\n", seed);
    std::mt19937 rng(seed);
    std::vector<Judged> found;
    for (int i = 0; i < tries && found.size() < wanted; ++i) {
        test::Bytes key = test::random_bytes(rng, 16 + rng() % 33);
        const CipherPtr desc = test::derive(key);
        if (!desc_ok(*desc))
            continue;
        const test::JudgeVerdict v = test::judge_avalanche(*desc, plan(*desc));
        if (verdict_ok(v))
            found.push_back({key, v});
    }
    return found;
}

std::string numbered(const char* prefix, int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "%s%d", prefix, n);
    return name;
}

bool have_cc()
{
    return test::have_command("cc");
}

}  // namespace

TEST(CipherKey, KeysThatTheEmittedTestPutsUnderFortyPercentAreWeak)
{
    if (!have_cc())
        GTEST_SKIP() << "cc is not installed: the emitted diffusion test cannot be built";
    const std::vector<test::Bytes> keys =
        search_keys(SEED, 2, [](const KeyQuality& q) { return q.stages[0].encryption.changed < 0.38; });
    ASSERT_EQ(keys.size(), 2u);
    for (const test::Bytes& key : keys) {
        const std::optional<Emitted> emitted = emitted_share(key);
        ASSERT_TRUE(emitted);
        EXPECT_LT(emitted->percent, 40.0);
        const CheckRun r = check(key);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("\nVerdict: weak ("), std::string::npos) << r.out;
        const std::optional<Figures> e = parse_figures(r.out, 'E');
        ASSERT_TRUE(e) << r.out;
        expect_same_share(key, e->percent, measured(key).stages[0].samples, *emitted);
    }
}

// Keys whose share of changed bits over all flips lies near one half, but
// that the judge finds weak in bit 31 of some word, are weak: the weakness
// that a test sized only by its work missed.
TEST(CipherKey, KeysWeakInBitThirtyOneNearOneHalfOverallAreWeak)
{
    if (!judge_runs_here())
        GTEST_SKIP() << NO_JUDGE;
    const std::uint32_t seed = SEED + 11;
    SCOPED_TRACE("search seed " + std::to_string(seed));
    // Within 0.3 % of one half over every bit, but weak in bit 31 by the
    // judge, in either direction, and clearly: by two standard deviations or
    // more. Such keys have longer blocks, where bit 31 weighs less in the
    // whole: the candidates are those whose bit 31 strays on a first count.
    // A judge's failure is a failure at any sample count: this plan spends
    // its samples on bit 31.
    const auto top_plan = [](const CipherDesc&) { return test::JudgePlan{1024, 65536, 0x5EED0FA2ull}; };
    const std::vector<Judged> keys = judged_keys(
        seed, 3, 600,
        [](const CipherDesc& d) {
            return d.words <= 16 && judge_cost(d) <= 40000 && std::fabs(rough_share(d, 7) - 0.5) < 0.003 &&
                   rough_top_z(d, 8) > 4;
        },
        top_plan,
        [](const test::JudgeVerdict& v) {
            const auto& f = v.failed;
            const bool top = f[0][1][0] || f[0][1][1] || f[0][1][2] || f[0][1][3] || f[1][1][0] || f[1][1][1] ||
                             f[1][1][2] || f[1][1][3];
            return top && v.margin <= -2;
        });
    ASSERT_EQ(keys.size(), 3u);
    for (const Judged& k : keys) {
        SCOPED_TRACE(k.verdict.reason);
        const CheckRun r = check(k.key);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("\nVerdict: weak (stage "), std::string::npos) << r.out;
    }
}

// Keys that the judge passes with every test at least one standard deviation
// inside its bound are good.
TEST(CipherKey, KeysThatPassTheJudgeByAWideMarginAreGood)
{
    if (!judge_runs_here())
        GTEST_SKIP() << NO_JUDGE;
    const std::uint32_t seed = SEED + 12;
    SCOPED_TRACE("search seed " + std::to_string(seed));
    const std::vector<Judged> keys = judged_keys(
        seed, 3, 1500, [](const CipherDesc& d) { return cheap_for_the_judge(d); }, judge_plan,
        [](const test::JudgeVerdict& v) { return !v.weak && v.margin >= 1.0; });
    ASSERT_EQ(keys.size(), 3u);
    for (const Judged& k : keys) {
        const CheckRun r = check(k.key);
        EXPECT_EQ(r.status, 0) << "judge margin " << k.verdict.margin << "\n" << r.out;
        EXPECT_NE(r.out.find("\nVerdict: good\n"), std::string::npos) << r.out;
    }
}

TEST(CipherKey, KeysFromNewPassTheJudge)
{
    if (!judge_runs_here())
        GTEST_SKIP() << NO_JUDGE;
    // Of 30 keys from new, three runs at a time, the one that is cheapest for
    // the judge: the shape does not depend on whether the key passed.
    test::TempDir dir;
    test::Bytes key;
    for (int i = 0; i < 30; i += 3) {
        std::vector<test::Started> runs;
        for (int j = i; j < i + 3; ++j)
            runs.push_back(test::start(CIPHER_KEY, {"new", numbered("k", j)}, dir.path()));
        for (int j = i; j < i + 3; ++j) {
            const test::RunResult r = test::finish(runs[static_cast<std::size_t>(j - i)]);
            ASSERT_EQ(r.status, 0) << r.out;
            const test::Bytes made = test::read_file(dir.file(numbered("k", j)));
            if (key.empty() || judge_cost(*test::derive(made)) < judge_cost(*test::derive(key)))
                key = made;
        }
    }
    const CipherPtr desc = test::derive(key);
    if (!cheap_for_the_judge(*desc, 6000))
        GTEST_SKIP() << "no key from new had a shape cheap enough for the judge";
    const test::JudgeVerdict v = test::judge_avalanche(*desc, judge_plan(*desc));
    EXPECT_FALSE(v.weak) << v.reason;
}

TEST(CipherKey, NewMakesAKeyThatPassesCheckAndTheEmittedTest)
{
    test::TempDir dir;
    const test::RunResult made = test::run(CIPHER_KEY, {"new", "fresh.key"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.out;
    const test::Bytes key = test::read_file(dir.file("fresh.key"));
    EXPECT_EQ(key.size(), 32u);
    struct stat st{};
    ASSERT_EQ(stat(dir.file("fresh.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The summary line is cipher_gen's, and check finds the same figures.
    const test::RunResult gen = test::run(CIPHER_GEN, {"fresh.key"}, dir.path());
    EXPECT_EQ(made.out.substr(0, gen.out.size()), gen.out);
    const test::RunResult checked = test::run(CIPHER_KEY, {"check", "fresh.key"}, dir.path());
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out, made.out);
    EXPECT_NE(checked.out.find("\nVerdict: good\n"), std::string::npos) << checked.out;

    if (!have_cc())
        GTEST_SKIP() << "cc is not installed: the emitted diffusion test cannot be built";
    const std::optional<Emitted> emitted = emitted_share(key);
    ASSERT_TRUE(emitted);
    EXPECT_NEAR(emitted->percent, 50.0, 1.0);
}

TEST(CipherKey, NewTakesTheKeyLength)
{
    test::TempDir dir;
    for (const std::size_t bytes : {16u, 100u, 4096u}) {
        char name[16], length[16];
        std::snprintf(name, sizeof name, "k%zu", bytes);
        std::snprintf(length, sizeof length, "%zu", bytes);
        const test::RunResult r = test::run(CIPHER_KEY, {"new", name, length}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        const test::Bytes key = test::read_file(dir.file(name));
        EXPECT_EQ(key.size(), bytes);
        EXPECT_EQ(r.out.substr(0, summary_line(*test::derive(key)).size()), summary_line(*test::derive(key)));
    }
    // Keys drawn from the system's source differ.
    const test::Bytes longer = test::read_file(dir.file("k100"));
    EXPECT_NE(test::read_file(dir.file("k16")), test::Bytes(longer.begin(), longer.begin() + 16));
}

TEST(CipherKey, NewNeverReplacesAFile)
{
    test::TempDir dir;
    test::write_file(dir.file("precious"), std::string("not to be lost\n"));
    ASSERT_EQ(chmod(dir.file("precious").c_str(), 0644), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    for (const std::string name : {"precious", "dangling"}) {
        const test::RunResult r = test::run(CIPHER_KEY, {"new", name}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Can not create " + name + ": file exists\n");
    }
    EXPECT_EQ(test::read_text(dir.file("precious")), "not to be lost\n");
    struct stat st{};
    ASSERT_EQ(stat(dir.file("precious").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(test::file_exists(dir.file("nowhere")));
}

TEST(CipherKey, Messages)
{
    test::TempDir dir;
    mkdir(dir.file("folder").c_str(), 0700);
    const std::string usage =
        std::string(CIPHER_KEY) + " new <keyfile> [bytes]\n" + CIPHER_KEY + " check <keyfile>\n" + CIPHER_KEY +
        " draw <keyfile> <out.svg>\n\n"
        "new     Write a new key of [bytes] random bytes (16 to 4096, default 32)\n"
        "        whose cipher passes the quality test; never replaces a file\n"
        "check   Test the cipher of <keyfile>: status 0 when it passes, 2 when weak\n"
        "draw    Test it as check does and draw the cipher and where it is weak as SVG\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{}, usage},
        {{"check"}, usage},
        {{"new"}, usage},
        {{"make", "k"}, usage},
        {{"Check", "k"}, usage},
        {{"draw"}, usage},
        {{"draw", "k"}, usage},
        {{"draw", "missing", "k.svg"}, "Can not open missing\n"},
        {{"draw", "folder", "k.svg"}, "Can not read folder\n"},
        {{"check", "missing"}, "Can not open missing\n"},
        {{"check", "folder"}, "Can not read folder\n"},
        {{"new", "k", "15"}, "Invalid key length: 15 (16 to 4096 bytes)\n"},
        {{"new", "k", "4097"}, "Invalid key length: 4097 (16 to 4096 bytes)\n"},
        {{"new", "k", "32x"}, "Invalid key length: 32x (16 to 4096 bytes)\n"},
        {{"new", "k", "-32"}, "Invalid key length: -32 (16 to 4096 bytes)\n"},
        {{"new", "k", ""}, "Invalid key length:  (16 to 4096 bytes)\n"},
        {{"new", "no/such/folder/k"}, "Can not create no/such/folder/k\n"},
        // Exactly the words of each command: a stray one is a mistake.
        {{"check", "k", "extra"}, usage},
        {{"new", "k", "32", "extra"}, usage},
        {{"draw", "k", "k.svg", "extra"}, usage},
        // An empty name names no file: refused before any search or test.
        {{"new", ""}, "Can not create \n"},
        {{"check", ""}, "Can not open \n"},
        {{"draw", "", "k.svg"}, "Can not open \n"},
        {{"draw", SAMPLE_KEY, ""}, "Can not create \n"},
    };
    for (const Case& c : cases) {
        const test::RunResult r = test::run(CIPHER_KEY, c.args, dir.path());
        std::string line;
        for (const auto& a : c.args)
            line += " '" + a + "'";
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.out, c.out) << line;
    }
    // No refused run left a key, a drawing or a temporary file behind.
    EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"folder"});
}

TEST(CipherKey, DrawWritesLikeEveryOtherOutput)
{
    // The report of check, then the drawing, written whole or not at all;
    // the status is the drawing's, whatever the verdict.
    test::TempDir dir;
    const test::Bytes key = test::read_file(SAMPLE_KEY);
    test::write_file(dir.file("k"), key);
    const CheckRun checked = check(key);
    test::write_file(dir.file("old.svg"), std::string("an older drawing\n"));
    ASSERT_EQ(chmod(dir.file("old.svg").c_str(), 0640), 0);
    struct Case {
        std::string out;
        int status;
        std::string message;  // after the report
    };
    const Case cases[] = {
        {"new.svg", 0, ""},
        {"old.svg", 0, ""},
        {"k", 1, "Can not create k: same file as k\n"},
        {"./k", 1, "Can not create ./k: same file as k\n"},
        {"no/such/folder/k.svg", 1, "Can not create no/such/folder/k.svg\n"},
    };
    for (const Case& c : cases) {
        const test::RunResult r = test::run(CIPHER_KEY, {"draw", "k", c.out}, dir.path());
        EXPECT_EQ(r.status, c.status) << c.out << "\n" << r.out;
        EXPECT_EQ(r.out, checked.out + c.message) << c.out;
    }
    EXPECT_EQ(test::read_file(dir.file("k")), key);
    EXPECT_EQ(test::read_text(dir.file("new.svg")).rfind("<?xml", 0), 0u);
    EXPECT_EQ(test::read_file(dir.file("old.svg")), test::read_file(dir.file("new.svg")));
    struct stat st{};
    ASSERT_EQ(stat(dir.file("new.svg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.file("old.svg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Through standard output, appended to what the shell opened; the report
    // goes to standard error, outside the drawing.
    test::write_file(dir.file("log"), std::string("earlier lines\n"));
    const test::RunResult piped = test::shell("(cd '" + dir.path() + "' && '" + CIPHER_KEY +
                                              "' draw k /dev/stdout >> log 2> report)");
    EXPECT_EQ(piped.status, 0) << piped.out;
    EXPECT_EQ(test::read_text(dir.file("log")), "earlier lines\n" + test::read_text(dir.file("new.svg")));
    EXPECT_EQ(test::read_text(dir.file("report")), checked.out);
}

TEST(CipherKey, TheVerdictIsTheSameOnEveryRun)
{
    // The sample key changes about 48.4 % of the bits: weak, every time, and
    // already at the first look of the first stage.
    const test::Bytes key = test::read_file(SAMPLE_KEY);
    const CheckRun first = check(key);
    EXPECT_EQ(first.status, 2) << first.out;
    const std::string summary = summary_line(*test::derive(key));
    EXPECT_EQ(summary, "blocksize = 32, rounds = 11 * 8, funcsize = 17\n");
    EXPECT_EQ(first.out.substr(0, summary.size()), summary);
    const CipherPtr desc = test::derive(key);
    char stage_line[128];
    std::snprintf(stage_line, sizeof stage_line, "\nStage 1, every bit flipped: 64 of %d blocks from seed %llu\n",
                  stage_samples(*desc, Stage::ALL_BITS), static_cast<unsigned long long>(SAMPLE_SEED));
    EXPECT_NE(first.out.find(stage_line), std::string::npos) << first.out;
    const std::optional<Figures> e = parse_figures(first.out, 'E');
    ASSERT_TRUE(e) << first.out;
    EXPECT_NEAR(e->percent, 48.4, 0.2);
    EXPECT_NE(first.out.find("\nVerdict: weak (stage 1: E bits changed"), std::string::npos) << first.out;
    for (int run = 0; run < 2; ++run) {
        const CheckRun again = check(key);
        EXPECT_EQ(again.status, first.status);
        EXPECT_EQ(again.out, first.out);
    }
}

// A key too short to be secret is weak whatever its cipher: among them one
// whose cipher passes the test at a length that is allowed.
TEST(CipherKey, KeysShorterThanSixteenBytesAreWeak)
{
    const std::uint32_t seed = SEED + 21;
    SCOPED_TRACE("search seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    test::Bytes diffusing;
    for (int i = 0; i < 400 && diffusing.empty(); ++i) {
        const test::Bytes key = test::random_bytes(rng, 15);
        const CipherPtr desc = test::derive(key);
        KeyQuality q;
        if (desc->words <= 4 && measure_key_quality(*desc, MIN_SECRET_BYTES, q) && q.good)
            diffusing = key;
    }
    ASSERT_FALSE(diffusing.empty());
    for (const test::Bytes& key : {test::Bytes{}, test::Bytes{0x41}, test::Bytes(15, 0xA5), diffusing}) {
        const CheckRun r = check(key);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.out, summary_line(*test::derive(key)) + "Verdict: weak (key of " + std::to_string(key.size()) +
                             " bytes: too short to be secret)\n");
        const KeyQuality q = measured(key);
        EXPECT_TRUE(q.too_short);
        EXPECT_FALSE(q.good);
    }
    // At 16 bytes the cipher decides.
    test::Bytes longer = diffusing;
    longer.push_back(0);
    const CheckRun r = check(longer);
    EXPECT_EQ(r.out.find("too short"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nStage 2, "), std::string::npos) << r.out;
    // A key read from a pipe, which cannot tell its size, is counted as it
    // is read: the same key through a pipe gets the same report, and one
    // byte less is still too short.
    test::TempDir dir;
    test::write_file(dir.file("k16"), longer);
    test::write_file(dir.file("k15"), diffusing);
    const test::RunResult piped = test::shell("cat '" + dir.file("k16") + "' | '" + CIPHER_KEY + "' check /dev/stdin");
    EXPECT_EQ(piped.status, r.status);
    EXPECT_EQ(piped.out, r.out);
    const test::RunResult piped_short =
        test::shell("cat '" + dir.file("k15") + "' | '" + CIPHER_KEY + "' check /dev/stdin");
    EXPECT_EQ(piped_short.status, 2);
    EXPECT_NE(piped_short.out.find("Verdict: weak (key of 15 bytes: too short to be secret)\n"), std::string::npos)
        << piped_short.out;
}

// A file-size limit stops the write of the key: by the signal, or, when the
// signal is ignored, by the write's error. Either way the folder holds
// nothing afterwards, neither a part of the key nor the temporary file.
TEST(CipherKey, AKeyCutByAFileSizeLimitLeavesNothing)
{
    for (const bool ignore_signal : {false, true}) {
        SCOPED_TRACE(ignore_signal ? "SIGXFSZ ignored" : "SIGXFSZ by default");
        test::TempDir dir;
        const test::Started started =
            test::start(CIPHER_KEY, {"new", "k", "4096"}, dir.path(), [ignore_signal] {
                std::signal(SIGXFSZ, ignore_signal ? SIG_IGN : SIG_DFL);
                const rlimit limit{100, 100};
                setrlimit(RLIMIT_FSIZE, &limit);
            });
        const test::RunResult r = test::finish(started);
        if (ignore_signal) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "Can not write k\n");
        } else {
            EXPECT_EQ(r.signal, SIGXFSZ) << r.out;
        }
        EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{});
    }
}

// A signal during the search removes the temporary file that waits for the
// key. The run is caught while it searches: the temporary file exists from
// the start to the end of a run, and a run that ended first is started again.
TEST(CipherKey, ASignalDuringTheSearchLeavesNothing)
{
    test::TempDir dir;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const test::Started started = test::start(CIPHER_KEY, {"new", "k", "4096"}, dir.path());
        bool seen = false;
        while (!seen) {
            const std::set<std::string> names = test::names_in(dir.path());
            seen = !names.empty() && names.begin()->rfind("k.partial-", 0) == 0;
            if (names.count("k") != 0)
                break;  // the run ended first
            usleep(200);
        }
        if (seen)
            kill(started.pid, SIGTERM);
        const test::RunResult r = test::finish(started);
        if (r.status == 0) {
            std::filesystem::remove(dir.file("k"));
            continue;
        }
        EXPECT_EQ(r.signal, SIGTERM) << r.out;
        EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{});
        return;
    }
    GTEST_SKIP() << "every run ended before it was seen searching";
}

TEST(CipherKey, NewFailsBeforeTheSearchInAFolderItCannotWrite)
{
    test::TempDir dir;
    const std::string folder = dir.file("locked");
    ASSERT_EQ(mkdir(folder.c_str(), 0555), 0);
    // Root writes anywhere: the run then drops to the unprivileged user,
    // which may enter the test's folder but not write the locked one.
    // The program runs from a copy in the test's folder, since the build
    // tree may be closed to that user.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string program = test::reachable_copy(CIPHER_KEY, dir.path());
    const test::RunResult r =
        test::finish(test::start(program, {"new", "locked/k"}, dir.path(), test::drop_privileges));
    if (r.status == 126)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    if (r.status == 127)
        GTEST_SKIP() << "the unprivileged user cannot reach the test's folder below TMPDIR";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Can not create locked/k\n");
    EXPECT_EQ(test::names_in(folder), std::set<std::string>{});
}

// The last step refuses a name that appeared while the key was searched:
// the file that appeared stays, and the temporary file goes.
TEST(OutputFile, ANewOutputNeverReplacesAFileThatAppeared)
{
    test::TempDir dir;
    const std::string path = dir.file("k");
    OutputFile out;
    ASSERT_TRUE(open_new_output(path.c_str(), 0600, out));
    ASSERT_GE(std::fputs("the new key", out.stream), 0);
    test::write_file(path, std::string("appeared meanwhile"));
    errno = 0;
    EXPECT_FALSE(commit_output(out));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(test::read_text(path), "appeared meanwhile");
    EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"k"});

    // Without it, the output gets its name, complete, with its mode.
    const std::string fresh = dir.file("fresh");
    OutputFile second;
    ASSERT_TRUE(open_new_output(fresh.c_str(), 0600, second));
    ASSERT_GE(std::fputs("the new key", second.stream), 0);
    EXPECT_FALSE(test::file_exists(fresh));
    ASSERT_TRUE(commit_output(second));
    EXPECT_EQ(test::read_text(fresh), "the new key");
    struct stat st{};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(test::names_in(dir.path()), (std::set<std::string>{"fresh", "k"}));

    // An existing name or a dangling link is refused at once.
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    for (const std::string& name : {path, dir.file("dangling")}) {
        OutputFile refused;
        errno = 0;
        EXPECT_FALSE(open_new_output(name.c_str(), 0600, refused));
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(test::names_in(dir.path()), (std::set<std::string>{"dangling", "fresh", "k"}));
}

TEST(KeyQuality, TheBoundsInvertTheirTails)
{
    // Worst pair: over all pairs, Hoeffding's tail at the bound is alpha.
    for (const int words : {2, 8, 31})
        for (const int samples : {64, 500, 4096, 40000}) {
            const double t = pair_bound(samples, 32 * words, 32 * words, 1e-5);
            const double pairs = 1024.0 * words * words;
            EXPECT_NEAR(pairs * 2 * std::exp(-2.0 * samples * t * t), 1e-5, 1e-14);
        }
    // Normal quantiles and chi-square quantiles from tables.
    const struct {
        double p;
        double z;
    } normal[] = {{0.5, 0.0}, {0.025, 1.959964}, {1e-4, 3.719016}, {1e-6, 4.753424}};
    for (const auto& c : normal)
        EXPECT_NEAR(normal_quantile(c.p), c.z, 1e-5) << c.p;
    const struct {
        double dof;
        double alpha;
        double quantile;
    } chi[] = {{100, 1e-3, 149.449}, {1000, 1e-4, 1178.0}, {10, 0.05, 18.307}};
    for (const auto& c : chi)
        EXPECT_NEAR(chi_square_bound(c.dof, c.alpha) * c.dof, c.quantile, c.quantile * 0.005) << c.dof;
}

TEST(KeyQuality, TheStageOfBitThirtyOneSeesAPairBiasOfTwoPercent)
{
    // For every block length: the bound, at the first test's share of the
    // false alarm, lies 1.645 standard deviations of a pair's share below
    // 0.02, so a pair of that bias fails with probability 95 % or more.
    for (int words = 2; words <= MAX_WORDS; ++words) {
        const test::Bytes key =
            test::find_key(SEED + 30, 20000, [words](const CipherDesc& d) { return d.words == words; });
        ASSERT_FALSE(key.empty()) << words;
        const int n = stage_samples(*test::derive(key), Stage::TOP_BITS);
        const double bound = pair_bound(n, words, 32 * words, FALSE_ALARM / (LOOKS * FIGURES));
        EXPECT_LE(bound + 1.645 * 0.5 / std::sqrt(static_cast<double>(n)), TOP_BIT_BIAS) << words;
        EXPECT_EQ(n % 64, 0) << words;
    }
}

// The record that other tools draw from: one map per direction and stage,
// whose largest cell is the worst pair.
TEST(KeyQuality, TheDiffusionMapHoldsTheWorstPairOfEachWordPair)
{
    const std::vector<test::Bytes> keys = search_keys(SEED + 5, 2, [](const KeyQuality& q) { return q.good; });
    ASSERT_EQ(keys.size(), 2u);
    for (const test::Bytes& key : keys) {
        const KeyQuality q = measured(key);
        const std::size_t w = static_cast<std::size_t>(q.words);
        for (const StageFigures& stage : q.stages)
            for (const DirectionFigures* f : {&stage.encryption, &stage.decryption}) {
                ASSERT_EQ(f->word_bias.size(), w * w);
                const std::size_t cell = static_cast<std::size_t>(f->worst_input / 32) * w +
                                         static_cast<std::size_t>(f->worst_output / 32);
                EXPECT_NEAR(f->word_bias[cell], std::fabs(f->worst_bias), 1e-12);
                EXPECT_NEAR(*std::max_element(f->word_bias.begin(), f->word_bias.end()), std::fabs(f->worst_bias),
                            1e-12);
                EXPECT_LE(f->worst_input % 32, 31);
                if (stage.stage == Stage::TOP_BITS) {
                    EXPECT_EQ(f->worst_input % 32, 31);
                }
            }
        EXPECT_EQ(verdict_text(q), "good");
    }
}
