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
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/output_file.h"
#include "core/block_transform.h"
#include "engine/block_engine.h"
#include "keytool/key_maker.h"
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

// The threads of an in-process measurement: the tests run four at a time.
constexpr int THREADS = 4;

KeyQuality measured(const test::Bytes& key)
{
    KeyQuality q;
    const CipherPtr desc = test::derive(key);
    EXPECT_TRUE(measure_key_quality(*desc, key.size(), {cipher_seed(*desc), THREADS}, q));
    return q;
}

// The report without its speed line, which is measured anew on every run.
std::string without_speed(const std::string& report)
{
    const std::size_t at = report.find("\nSpeed: ");
    if (at == std::string::npos)
        return report;
    const std::size_t end = report.find('\n', at + 1);
    return report.substr(0, at + 1) + (end == std::string::npos ? "" : report.substr(end + 1));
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

bool cheap_for_the_judge(const CipherDesc& d, double cost = 1200)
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

// The judge's threads: as many as the tests that run beside it leave.
int judge_threads()
{
    return std::max(2, static_cast<int>(std::thread::hardware_concurrency()) / 2);
}

// The judge at `times` the quality test's samples, on every part.
test::JudgePlan judge_plan(const CipherDesc& d, int times, std::uint64_t seed)
{
    test::JudgePlan plan;
    plan.all_samples = times * stage_samples(d.words, Stage::ALL_BITS);
    plan.top_samples = times * stage_samples(d.words, Stage::TOP_BITS);
    plan.seed = seed;
    plan.threads = judge_threads();
    return plan;
}

// A source of random bytes from a seeded generator that gives keys of
// `bytes` bytes only when their cipher is cheap for the judge; any other
// request (the seed of a second sample set) it fills as it comes.
RandomSource cheap_key_source(std::mt19937& rng, std::size_t bytes)
{
    return [&rng, bytes](unsigned char* out, std::size_t length) {
        for (;;) {
            for (std::size_t i = 0; i < length; ++i)
                out[i] = static_cast<unsigned char>(rng());
            if (length != bytes)
                return true;
            const CipherPtr desc(derive_cipher_bytes(out, length));
            if (desc && cheap_for_the_judge(*desc))
                return true;
        }
    };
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
        search_keys(SEED, 2, [](const KeyQuality& q) {
            return q.stages[0].encryption.figures[static_cast<int>(Figure::SHARE)].value < 0.38;
        });
    ASSERT_EQ(keys.size(), 2u);
    for (const test::Bytes& key : keys) {
        const std::optional<Emitted> emitted = emitted_share(key);
        ASSERT_TRUE(emitted);
        EXPECT_LT(emitted->percent, 40.0);
        const CheckRun r = check(key);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("\nVerdict: weak: "), std::string::npos) << r.out;
        const std::optional<Figures> e = parse_figures(r.out, 'E');
        ASSERT_TRUE(e) << r.out;
        expect_same_share(key, e->percent, measured(key).stages[0].samples, *emitted);
    }
}

// Keys from new's search, from a printed seed, of shapes cheap enough for
// the judge: at four times the quality test's samples, on every bit, on
// bits 31, 30, 30+31, 16, 23, 15 and 7 of every word and on bit 31 of
// neighbouring words, the judge finds none of them weak.
TEST(CipherKey, KeysFromNewPassTheJudge)
{
    if (!judge_runs_here())
        GTEST_SKIP() << NO_JUDGE;
    const std::uint32_t seed = SEED + 13;
    SCOPED_TRACE("search seed " + std::to_string(seed));
    std::printf("search seed = 0x%08X\n", seed);
    std::mt19937 rng(seed);
    for (int k = 0; k < 2; ++k) {
        MadeKey made;
        ASSERT_EQ(make_key(cheap_key_source(rng, 32), {32, THREADS, 0}, made), MakeResult::DONE);
        ASSERT_TRUE(made.quality.good);
        const CipherPtr desc = test::derive(made.key);
        const test::JudgeVerdict v = test::judge_avalanche(*desc, judge_plan(*desc, 4, 0x5EED0FA1ull + k));
        EXPECT_FALSE(v.weak) << v.reason;
        ASSERT_EQ(v.parts.size(), 2u * 9u);
        for (const test::JudgePart& part : v.parts)
            EXPECT_EQ(part.samples, part.name == "every bit" ? 4 * made.quality.stages[0].planned
                                                                : 4 * made.quality.stages[1].planned)
                << part.name;
    }
}


// The judge's counting and statistics through the engine's path for
// independent blocks: fast enough to search many keys. Only the search
// uses it; a key found is judged again through the reference.
void engine_transform(const void* context, bool encrypt, std::uint32_t* blocks, std::size_t count)
{
    engine_transform_independent(*static_cast<const BlockEngine*>(context),
                                 encrypt ? Direction::ENCRYPT : Direction::DECRYPT, blocks, count);
}

// A weak key of a kind that a quick test missed: a pair bias below 0.02 in
// every part of single bits and bits 31 (below 0.04 over every bit), the
// parts of the kind failed. Found from a printed seed among keys of up to
// `words` words by the judge through the engine, then confirmed by the
// judge through the reference, on a fresh seed, on the kind's part alone at
// the quality test's samples of bit 31.
std::optional<test::Bytes> subtle_weak_key(std::uint32_t seed, int words, int tries, const std::string& part,
                                           const std::string& passed_part)
{
    std::printf("search seed = 0x%08X\n", seed);
    std::mt19937 rng(seed);
    for (int i = 0; i < tries; ++i) {
        const test::Bytes key = test::random_bytes(rng, 32);
        const CipherPtr desc = test::derive(key);
        if (desc->words > words)
            continue;
        const BlockEnginePtr engine(create_independent_block_engine(*desc));
        EXPECT_TRUE(engine);
        if (!engine)
            return std::nullopt;
        test::JudgePlan quick;
        quick.all_samples = 16384;
        quick.top_samples = 262144;
        quick.seed = 0x5EED0FA5ull + static_cast<std::uint64_t>(i);
        quick.threads = judge_threads();
        quick.transform = engine_transform;
        quick.context = engine.get();
        const test::JudgeVerdict v = test::judge_avalanche(*desc, quick);
        bool subtle = true, failed = false, other_failed = false;
        for (const test::JudgePart& p : v.parts) {
            subtle = subtle && std::fabs(p.worst_bias) < (p.name == "every bit" ? 0.04 : 0.02);
            failed = failed || (p.name == part && p.failed);
            other_failed = other_failed || (p.name == passed_part && p.failed);
        }
        if (!subtle || !failed || other_failed)
            continue;
        test::JudgePlan plan = judge_plan(*desc, 1, 0x5EED0FA6ull + static_cast<std::uint64_t>(i));
        plan.all_samples = 0;
        plan.bits = part == "bit 31" ? std::vector<int>{31} : std::vector<int>{};
        plan.bits_30_31 = false;
        plan.neighbours = part != "bit 31";
        const test::JudgeVerdict confirmed = test::judge_avalanche(*desc, plan);
        if (confirmed.weak) {
            std::printf("key %d: %s\n", i, confirmed.reason.c_str());
            return key;
        }
    }
    return std::nullopt;
}

// The first kind: bit 31 of a word biased on some output bit by less than
// 0.02, the rest of the cipher as a good one's; and the third: bit 31 of
// two neighbouring words flipped together, with bit 31 alone passed. Check
// calls them weak.
TEST(CipherKey, KeysWeakInBitThirtyOneOrInNeighbouringBitsThirtyOneAreWeak)
{
    if (!judge_runs_here())
        GTEST_SKIP() << NO_JUDGE;
    const struct {
        std::uint32_t seed;
        int words;
        const char* part;
        const char* passed_part;
    } kinds[] = {
        {SEED + 14, 8, "bit 31", ""},
        {SEED + 15, 16, "bit 31 of words w and w+1", "bit 31"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(std::string(kind.part) + ", search seed " + std::to_string(kind.seed));
        const std::optional<test::Bytes> key = subtle_weak_key(kind.seed, kind.words, 600, kind.part, kind.passed_part);
        ASSERT_TRUE(key) << "no such key among the keys from the seed";
        const CheckRun r = check(*key);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("\nVerdict: weak: "), std::string::npos) << r.out;
    }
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
    // check gives the report of new, from the same seed; new then confirms
    // the key on a second set of samples from a seed of the system's
    // random source, and both measure the speed.
    const test::RunResult checked = test::run(CIPHER_KEY, {"check", "fresh.key"}, dir.path());
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("\nVerdict: good\n"), std::string::npos) << checked.out;
    const std::string report = without_speed(checked.out);
    ASSERT_EQ(without_speed(made.out).substr(0, report.size()), report) << made.out;
    unsigned long long second_seed = 0;
    char verdict[16] = {};
    ASSERT_EQ(std::sscanf(without_speed(made.out).c_str() + report.size(),
                          "Confirmed on a second set of samples, from seed %llu of the system's random source: %15s\n",
                          &second_seed, verdict),
              2)
        << made.out;
    EXPECT_STREQ(verdict, "good");
    EXPECT_EQ(checked.out.find("Samples from seed " + std::to_string(second_seed) + "\n"), std::string::npos);
    EXPECT_NE(checked.out.find("Samples from seed " + std::to_string(cipher_seed(*test::derive(key))) + "\n"),
              std::string::npos)
        << checked.out;
    for (const std::string& out : {made.out, checked.out}) {
        double e1 = 0, en = 0, d1 = 0, dn = 0;
        int threads = 0, threads_again = 0;
        const std::size_t at = out.find("\nSpeed: ");
        ASSERT_NE(at, std::string::npos) << out;
        ASSERT_EQ(std::sscanf(out.c_str() + at + 1,
                              "Speed: E %lf MB/s on one thread, %lf MB/s on %d; D %lf MB/s on one thread, %lf MB/s on %d",
                              &e1, &en, &threads, &d1, &dn, &threads_again),
                  6)
            << out;
        // The figures are the machine's, and a loaded machine may round a
        // slow cipher's down to 0: only their form is checked.
        for (double figure : {e1, en, d1, dn})
            EXPECT_TRUE(std::isfinite(figure) && figure >= 0) << out;
        EXPECT_GE(threads, 1);
        EXPECT_EQ(threads, threads_again);
    }

    if (!have_cc())
        GTEST_SKIP() << "cc is not installed: the emitted diffusion test cannot be built";
    const std::optional<Emitted> emitted = emitted_share(key);
    ASSERT_TRUE(emitted);
    EXPECT_NEAR(emitted->percent, 50.0, 1.0);
}

// new --fast: the candidates of ten seconds timed, the fastest tested
// first; the key it writes is good by check, of the length given.
TEST(CipherKey, NewFastWritesAGoodKeyOfTheFastestCandidates)
{
    test::TempDir dir;
    const test::RunResult made = test::run(CIPHER_KEY, {"new", "fast.key", "20", "--fast"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.out;
    const test::Bytes key = test::read_file(dir.file("fast.key"));
    EXPECT_EQ(key.size(), 20u);
    int candidates = 0, tested = 0;
    const std::size_t at = made.out.find("\nThe fastest to encrypt of the good keys among ");
    ASSERT_NE(at, std::string::npos) << made.out;
    ASSERT_EQ(std::sscanf(made.out.c_str() + at + 1,
                          "The fastest to encrypt of the good keys among %d candidates (the %d fastest tested)",
                          &candidates, &tested),
              2)
        << made.out;
    EXPECT_GE(candidates, tested);
    EXPECT_GE(tested, 1);
    const test::RunResult checked = test::run(CIPHER_KEY, {"check", "fast.key"}, dir.path());
    EXPECT_EQ(checked.status, 0) << checked.out;
    const std::string report = without_speed(checked.out);
    EXPECT_EQ(without_speed(made.out).substr(0, report.size()), report) << made.out;
}

TEST(CipherKey, NewTakesTheKeyLength)
{
    // The three runs at once: each takes the whole test of its key.
    test::TempDir dir;
    const char* const lengths[] = {"16", "100", "4096"};
    std::vector<test::Started> runs;
    for (const char* bytes : lengths)
        runs.push_back(test::start(CIPHER_KEY, {"new", std::string("k") + bytes, bytes}, dir.path()));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const test::RunResult r = test::finish(runs[i]);
        EXPECT_EQ(r.status, 0) << r.out;
        const test::Bytes key = test::read_file(dir.file(std::string("k") + lengths[i]));
        EXPECT_EQ(key.size(), std::stoul(lengths[i]));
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
        std::string(CIPHER_KEY) + " new <keyfile> [bytes] [--fast]\n" + CIPHER_KEY + " check <keyfile>\n" +
        CIPHER_KEY +
        " draw <keyfile> <out.svg>\n\n"
        "new     Write a new key of [bytes] random bytes (16 to 4096, default 32)\n"
        "        whose cipher passes the quality test; never replaces a file;\n"
        "        --fast: the fastest to encrypt of the good keys found in 10 s\n"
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
        {{"new", "k", "--slow"}, "Invalid key length: --slow (16 to 4096 bytes)\n"},
        {{"new", "k", "15", "--fast"}, "Invalid key length: 15 (16 to 4096 bytes)\n"},
        {{"new", "k", "--fast", "32"}, usage},
        {{"new", "k", "32", "--fast", "x"}, usage},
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
        EXPECT_EQ(without_speed(r.out), without_speed(checked.out) + c.message) << c.out;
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
    EXPECT_EQ(without_speed(test::read_text(dir.file("report"))), without_speed(checked.out));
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
    std::snprintf(stage_line, sizeof stage_line,
                  "\nSamples from seed %llu\nStage 1, every bit flipped: 64 of %d blocks for a pair bias of 0.01\n",
                  static_cast<unsigned long long>(cipher_seed(*desc)), stage_samples(desc->words, Stage::ALL_BITS));
    EXPECT_NE(first.out.find(stage_line), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("\nStandard: with 95% power, in E and in D, no pair bias of 0.01 or more for any input "
                             "bit, none of 0.003 or more for bit 31 of a word, none of 0.003 or more for bit 31 of "
                             "two neighbouring words flipped together; a cipher without bias fails a stage in one "
                             "direction with probability at most 0.0001\n"),
              std::string::npos)
        << first.out;
    const std::optional<Figures> e = parse_figures(first.out, 'E');
    ASSERT_TRUE(e) << first.out;
    EXPECT_NEAR(e->percent, 48.4, 0.2);
    // The worst finding in words: flipping bit 31 of word 0 changes one
    // output bit of 256, and output bit 0 never.
    EXPECT_NE(first.out.find("\nVerdict: weak: flipping bit 31 of word 0 changes bit 0 of output word 0 in 0.00% of "
                             "blocks in encryption (a good cipher: 50%); out of bounds: stage 1: E bits changed, "),
              std::string::npos)
        << first.out;
    for (int run = 0; run < 2; ++run) {
        const CheckRun again = check(key);
        EXPECT_EQ(again.status, first.status);
        EXPECT_EQ(without_speed(again.out), without_speed(first.out));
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
        if (desc->words <= 4 && measure_key_quality(*desc, MIN_SECRET_BYTES, {cipher_seed(*desc), THREADS}, q) &&
            q.good)
            diffusing = key;
    }
    ASSERT_FALSE(diffusing.empty());
    for (const test::Bytes& key : {test::Bytes{}, test::Bytes{0x41}, test::Bytes(15, 0xA5), diffusing}) {
        const CheckRun r = check(key);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.out, summary_line(*test::derive(key)) + "Verdict: weak (key of " + std::to_string(key.size()) +
                             (key.size() == 1 ? " byte" : " bytes") + ": too short to be secret)\n");
        const KeyQuality q = measured(key);
        EXPECT_TRUE(q.too_short);
        EXPECT_FALSE(q.good);
    }
    // At 16 bytes the cipher decides.
    test::Bytes longer = diffusing;
    longer.push_back(0);
    const CheckRun r = check(longer);
    EXPECT_EQ(r.out.find("too short"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nStage 3, "), std::string::npos) << r.out;
    // A key read from a pipe, which cannot tell its size, is counted as it
    // is read: the same key through a pipe gets the same report, and one
    // byte less is still too short.
    test::TempDir dir;
    test::write_file(dir.file("k16"), longer);
    test::write_file(dir.file("k15"), diffusing);
    const test::RunResult piped = test::shell("cat '" + dir.file("k16") + "' | '" + CIPHER_KEY + "' check /dev/stdin");
    EXPECT_EQ(piped.status, r.status);
    EXPECT_EQ(without_speed(piped.out), without_speed(r.out));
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

// The verdict names the worst finding in a sentence, one for each kind of
// figure, on made-up figures: one figure out of bounds at a time, then
// several, where the worst pair comes first and an earlier stage before a
// later one.
TEST(KeyQuality, TheVerdictTellsEachFindingInWords)
{
    const auto quality = [] {
        KeyQuality q;
        q.key_bytes = 32;
        q.words = 4;
        for (int s = 0; s < STAGE_COUNT; ++s) {
            q.stages[s].stage = static_cast<Stage>(s);
            for (DirectionFigures* f : {&q.stages[s].encryption, &q.stages[s].decryption}) {
                f->measured = true;
                f->figures[static_cast<int>(Figure::SHARE)] = {0.5, 0.001, true};
                f->figures[static_cast<int>(Figure::ROW)] = {0.5, 0.01, true};
                f->figures[static_cast<int>(Figure::PAIR)] = {0.0, 0.004, true};
                f->figures[static_cast<int>(Figure::CHI_SQUARE)] = {1.0, 1.1, true};
            }
        }
        return q;
    };
    const auto failing = [](KeyQuality& q, int stage, bool encryption, Figure figure, double value) {
        DirectionFigures& f = encryption ? q.stages[stage].encryption : q.stages[stage].decryption;
        f.figures[static_cast<int>(figure)].value = value;
        f.figures[static_cast<int>(figure)].passed = false;
        return &f;
    };
    struct Case {
        int stage;
        bool encryption;
        Figure figure;
        double value;
        int row;     // the figure's row
        int output;  // of a pair
        std::string verdict;
    };
    const Case cases[] = {
        {0, true, Figure::SHARE, 0.4812, 0, 0,
         "weak: flipping one input bit changes 48.12% of the output bits in encryption (a good cipher: 50%); out of "
         "bounds: stage 1: E bits changed"},
        {1, false, Figure::ROW, 0.4, 2, 0,
         "weak: flipping bit 31 of word 2 changes 40.00% of the output bits in decryption (a good cipher: 50%); out "
         "of bounds: stage 2: D worst input bit"},
        {2, true, Figure::PAIR, -0.006, 1, 37,
         "weak: flipping bit 31 of words 1 and 2 changes bit 5 of output word 1 in 49.40% of blocks in encryption (a "
         "good cipher: 50%); out of bounds: stage 3: E worst pair"},
        {0, false, Figure::CHI_SQUARE, 1.5, 70, 0,
         "weak: the pairs of one input bit and an output bit stray 1.500 times as much as a good cipher's in "
         "decryption, most of all when flipping bit 6 of word 2 (chi-square per pair; a good cipher: 1); out of "
         "bounds: stage 1: D chi-square"},
    };
    for (const Case& c : cases) {
        KeyQuality q = quality();
        DirectionFigures* f = failing(q, c.stage, c.encryption, c.figure, c.value);
        f->worst_row = f->worst_pair_row = f->worst_chi_row = c.row;
        f->worst_output = c.output;
        EXPECT_EQ(verdict_text(q), c.verdict);
    }
    // Several: the worst pair of stage 2 before a chi-square of stage 1 and
    // a pair of stage 3 further out of bounds.
    KeyQuality q = quality();
    failing(q, 0, true, Figure::CHI_SQUARE, 3.0);
    failing(q, 1, false, Figure::PAIR, 0.005)->worst_output = 3;
    failing(q, 2, true, Figure::PAIR, 0.03);
    EXPECT_EQ(verdict_text(q), "weak: flipping bit 31 of word 0 changes bit 3 of output word 0 in 50.50% of blocks in "
                               "decryption (a good cipher: 50%); out of bounds: stage 1: E chi-square; stage 2: D "
                               "worst pair; stage 3: E worst pair");
    q.too_short = true;
    q.key_bytes = 1;
    EXPECT_EQ(verdict_text(q), "weak (key of 1 byte: too short to be secret)");
    q.key_bytes = 15;
    EXPECT_EQ(verdict_text(q), "weak (key of 15 bytes: too short to be secret)");
}

// The probability that binomial(n, p) / n strays from one half by more
// than t, exactly: the sum of the terms outside the bound, by logarithms.
double binomial_outside(int n, double p, double t)
{
    double outside = 0;
    for (int k = 0; k <= n; ++k) {
        if (std::fabs(static_cast<double>(k) / n - 0.5) <= t)
            continue;
        const double log_term = std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                                k * std::log(p) + (n - k) * std::log1p(-p);
        outside += std::exp(log_term);
    }
    return outside;
}

TEST(KeyQuality, TheBoundsInvertTheirTails)
{
    // Worst pair: over all pairs, the exact binomial tail beyond the bound
    // is alpha, within what the normal tail and the whole counts allow.
    for (const int words : {2, 8, 31})
        for (const int samples : {500, 4096, 40000}) {
            const double t = pair_bound(samples, 32 * words, 32 * words, 1e-4);
            const double pairs = 1024.0 * words * words;
            const double tail = pairs * binomial_outside(samples, 0.5, t);
            EXPECT_LE(tail, 1.05e-4) << words << " words, " << samples;
            EXPECT_GE(tail, 0.5e-4) << words << " words, " << samples;
        }
    // Normal quantiles and chi-square quantiles from tables.
    const struct {
        double p;
        double z;
    } normal[] = {{0.5, 0.0}, {0.025, 1.959964}, {1e-4, 3.719016}, {1e-6, 4.753424}, {0.95, -1.644854}};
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

// What the standard promises, checked on the bounds of a real measurement
// by exact binomial sums: at every stage's planned samples and in both
// directions, a pair of the stage's standard bias strays beyond the bound of
// the worst pair with probability 95 % or more, and the pairs of a cipher
// without bias stray beyond it with probability at most a quarter of the
// stage's false alarm.
TEST(KeyQuality, EveryStageSeesItsStandardWithNinetyFivePercentPower)
{
    std::mt19937 rng(SEED + 30);
    KeyQuality q;
    for (int i = 0; i < 3000 && !q.good; ++i) {
        const test::Bytes key = test::random_bytes(rng, 32);
        if (test::derive(key)->words <= 3)
            q = measured(key);
    }
    ASSERT_TRUE(q.good);
    const double standards[STAGE_COUNT] = {0.01, 0.003, 0.003};
    for (const StageFigures& stage : q.stages) {
        const int s = static_cast<int>(stage.stage);
        SCOPED_TRACE("stage " + std::to_string(s + 1));
        ASSERT_EQ(stage.samples, stage.planned);
        const double pairs = 32.0 * q.words * stage_rows(stage.stage, q.words);
        for (const DirectionFigures* f : {&stage.encryption, &stage.decryption}) {
            const double bound = f->figures[static_cast<int>(Figure::PAIR)].bound;
            const double seen = binomial_outside(stage.samples, 0.5 + standards[s], bound);
            EXPECT_GE(seen, 0.95) << "bound " << bound;
            // Only just: 2 % fewer samples would not do.
            const int fewer = stage.samples / 50 * 49;
            EXPECT_LT(binomial_outside(fewer, 0.5 + standards[s],
                                       pair_bound(fewer, stage_rows(stage.stage, q.words), 32 * q.words,
                                                  FALSE_ALARM / 4)),
                      0.95);
            EXPECT_LE(pairs * binomial_outside(stage.samples, 0.5, bound), FALSE_ALARM / 4 * 1.05);
        }
    }
}

// The record that other tools draw from: one map by words and one by bit
// positions per direction and stage, whose largest cells are the worst
// pair, found at the pair's place; in the stages of bit 31 only the row of
// bit 31 holds anything. On a good key, and on the sample key, which is
// weak in bit 31 alone.
TEST(KeyQuality, TheDiffusionMapsHoldTheWorstPairWhereItLies)
{
    std::mt19937 rng(SEED + 5);
    test::Bytes good;
    for (int i = 0; i < 3000 && good.empty(); ++i) {
        const test::Bytes key = test::random_bytes(rng, 32);
        if (test::derive(key)->words <= 3 && measured(key).good)
            good = key;
    }
    ASSERT_FALSE(good.empty());
    for (const test::Bytes& key : {good, test::read_file(SAMPLE_KEY)}) {
        const KeyQuality q = measured(key);
        const std::size_t w = static_cast<std::size_t>(q.words);
        for (const StageFigures& stage : q.stages)
            for (const DirectionFigures* f : {&stage.encryption, &stage.decryption}) {
                SCOPED_TRACE("stage " + std::to_string(static_cast<int>(stage.stage) + 1));
                ASSERT_EQ(f->word_bias.size(), w * w);
                ASSERT_EQ(f->bit_bias.size(), 32u * 32u);
                const double worst = std::fabs(f->figures[static_cast<int>(Figure::PAIR)].value);
                const Flip flip = stage_flip(stage.stage, f->worst_pair_row);
                const std::size_t cell = static_cast<std::size_t>(flip.first / 32) * w +
                                         static_cast<std::size_t>(f->worst_output / 32);
                EXPECT_NEAR(f->word_bias[cell], worst, 1e-12);
                EXPECT_NEAR(*std::max_element(f->word_bias.begin(), f->word_bias.end()), worst, 1e-12);
                const std::size_t bit_cell =
                    32 * static_cast<std::size_t>(flip.first % 32) + static_cast<std::size_t>(f->worst_output % 32);
                EXPECT_NEAR(f->bit_bias[bit_cell], worst, 1e-12);
                EXPECT_NEAR(*std::max_element(f->bit_bias.begin(), f->bit_bias.end()), worst, 1e-12);
                for (int b = 0; b < 32; ++b) {
                    const auto row = f->bit_bias.begin() + 32 * b;
                    const double row_max = *std::max_element(row, row + 32);
                    if (stage.stage == Stage::ALL_BITS || b == 31)
                        EXPECT_GT(row_max, 0) << "bit " << b;
                    else
                        EXPECT_EQ(row_max, 0) << "bit " << b;
                }
            }
        EXPECT_EQ(verdict_text(q) == "good", key == good);
    }
}
