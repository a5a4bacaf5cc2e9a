// The random words of an encrypted file, as the programs draw them: every
// encryption starts its chain from a value of its own, also when the clock
// stands still, and a run that cannot read the system's random source writes
// nothing. The files are judged by the format alone (tests/support/
// file_format.h, the reference D) and by every decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

#include "tests/support/file_format.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;

const std::string OLD_CONTENTS = "old contents, which no failed run may touch";
constexpr long STOPPED_CLOCK = 1700000000;

// A library that the runs load first (LD_PRELOAD):
// - CIPHER_STOP_CLOCK=<seconds>: time() always gives that second, so that
//   every run falls within one;
// - CIPHER_NO_RANDOM=1: getrandom fails as on a kernel without it, and
//   /dev/urandom cannot be opened.
constexpr const char* HOOK_SOURCE = R"(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

time_t time(time_t* t)
{
    static time_t (*real)(time_t*);
    const char* stopped = getenv("CIPHER_STOP_CLOCK");
    if (stopped) {
        const time_t now = (time_t)atol(stopped);
        if (t)
            *t = now;
        return now;
    }
    if (!real)
        real = (time_t (*)(time_t*))dlsym(RTLD_NEXT, "time");
    return real(t);
}

ssize_t getrandom(void* bytes, size_t length, unsigned flags)
{
    static ssize_t (*real)(void*, size_t, unsigned);
    if (getenv("CIPHER_NO_RANDOM")) {
        errno = ENOSYS;
        return -1;
    }
    if (!real)
        real = (ssize_t (*)(void*, size_t, unsigned))dlsym(RTLD_NEXT, "getrandom");
    return real(bytes, length, flags);
}

#define FOPEN(fn)                                                         \
    FILE* fn(const char* path, const char* mode)                          \
    {                                                                     \
        static FILE* (*real)(const char*, const char*);                   \
        if (getenv("CIPHER_NO_RANDOM") && strcmp(path, "/dev/urandom") == 0) { \
            errno = ENOENT;                                               \
            return NULL;                                                  \
        }                                                                 \
        if (!real)                                                        \
            real = (FILE* (*)(const char*, const char*))dlsym(RTLD_NEXT, #fn); \
        return real(path, mode);                                          \
    }
FOPEN(fopen)
FOPEN(fopen64)
)";

class RandomWords : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::have_command("cc"))
            GTEST_SKIP() << "no C compiler (cc) to build the hook and the emitted programs";
        test::write_file(dir.file("hook.c"), std::string(HOOK_SOURCE));
        hook = dir.file("hook.so");
        const test::RunResult cc =
            test::shell("cc -shared -fPIC -O2 -o '" + hook + "' '" + dir.file("hook.c") + "' -ldl");
        ASSERT_EQ(cc.status, 0) << "the hook does not build: " << cc.out;
        key = test::read_file(SAMPLE_KEY);
        test::write_file(dir.file("key"), key);
        desc = test::derive(key);
    }

    // Runs a program with the hook loaded and the variables set.
    test::RunResult run_hooked(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& variables)
    {
        const test::Started started = test::start(program, args, dir.path(), [&] {
            setenv("LD_PRELOAD", hook.c_str(), 1);
            // A sanitized program wants its runtime first; the hook only wraps calls.
            setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
            for (const auto& [name, value] : variables)
                setenv(name.c_str(), value.c_str(), 1);
        });
        return test::finish(started);
    }

    // The key's emitted program for the option (-e or -d), built with cc.
    std::string build_emitted(const char* option, const std::string& name, const std::string& flags = "")
    {
        const std::string source = dir.file(name + ".c");
        const test::RunResult gen = test::run(CIPHER_GEN, {"key", option, source}, dir.path());
        EXPECT_EQ(gen.status, 0) << gen.out;
        const test::RunResult cc = test::shell("cc -O2 " + flags + " '" + source + "' -o '" + dir.file(name) + "'");
        EXPECT_EQ(cc.status, 0) << cc.out;
        return dir.file(name);
    }

    // Encrypts one plaintext (with a partial piece, from the seed) into
    // "sealed" by RUNS runs of encrypt, and judges the files.
    void expect_fresh_runs(std::uint32_t seed, const std::function<test::RunResult()>& encrypt,
                           const std::string& emitted_decoder);

    test::TempDir dir;
    std::string hook;
    Bytes key;
    CipherPtr desc;
};

constexpr int RUNS = 24;

// Files of one plaintext, each encrypted by its own run within one second:
// all headers differ, no data block is equal at the same place in any two
// files, the partial blocks' random starts all differ, bit 31 of the header
// words is sometimes set and sometimes not, and every file decrypts by the
// format and with each decoder.
void expect_fresh_starts(const test::TempDir& dir, const CipherDesc& desc, const Bytes& plain,
                         const std::vector<Bytes>& files, const std::vector<std::vector<std::string>>& decoders)
{
    const std::size_t bs = 4 * static_cast<std::size_t>(desc.words);
    const std::size_t t = plain.size() % bs;
    ASSERT_NE(t, 0u) << "the plaintext must have a partial piece";
    // Byte strings as text: sets of vectors of bytes draw a false warning.
    const auto text = [](auto from, auto to) { return std::string(from, to); };
    std::set<std::string> headers, starts;
    std::set<std::pair<std::size_t, std::string>> blocks;
    int bit31_set = 0, header_words = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE("file " + std::to_string(f));
        const Bytes& file = files[f];
        ASSERT_EQ(file.size(), bs * (1 + (plain.size() + bs - 1) / bs));
        const std::optional<test::Layout> layout = test::read_encrypted(desc, file);
        ASSERT_TRUE(layout) << "the size rule refuses the file";
        EXPECT_TRUE(layout->plain == plain) << "the file does not decrypt by the format";
        EXPECT_TRUE(headers.insert(text(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(bs))).second)
            << "a header block repeats";
        for (std::size_t i = 1; i < file.size() / bs; ++i) {
            const auto at = file.begin() + static_cast<std::ptrdiff_t>(i * bs);
            EXPECT_TRUE(blocks.insert({i, text(at, at + static_cast<std::ptrdiff_t>(bs))}).second)
                << "data block " << i << " is equal in two files";
        }
        EXPECT_TRUE(starts.insert(text(layout->partial_block.begin(),
                                           layout->partial_block.end() - static_cast<std::ptrdiff_t>(t)))
                        .second)
            << "the random start of the partial block repeats";
        for (int j = 0; j + 1 < desc.words; ++j, ++header_words)
            bit31_set += static_cast<int>(layout->H[static_cast<std::size_t>(j)] >> 31);
        for (const std::vector<std::string>& decoder : decoders) {
            SCOPED_TRACE(decoder.front());
            test::write_file(dir.file("sealed"), file);
            std::vector<std::string> args(decoder.begin() + 1, decoder.end());
            args.insert(args.end(), {dir.file("sealed"), dir.file("back")});
            const test::RunResult back = test::run(decoder.front(), args, dir.path());
            EXPECT_EQ(back.status, 0) << back.out;
            EXPECT_TRUE(test::read_file(dir.file("back")) == plain);
        }
    }
    // Among this many words a source of 32 random bits has bit 31 clear in
    // all, or set in all, with probability 2^-(words - 1): never.
    EXPECT_GT(bit31_set, 0) << "bit 31 of the header words is always 0";
    EXPECT_LT(bit31_set, header_words) << "bit 31 of the header words is always 1";
}

}  // namespace

void RandomWords::expect_fresh_runs(std::uint32_t seed, const std::function<test::RunResult()>& encrypt,
                                    const std::string& emitted_decoder)
{
    const std::size_t bs = 4 * static_cast<std::size_t>(desc->words);
    std::mt19937 rng(seed);
    const Bytes plain = test::random_bytes(rng, (2 + rng() % 4) * bs + 1 + rng() % (bs - 1));
    test::write_file(dir.file("plain"), plain);
    std::vector<Bytes> files;
    for (int run = 0; run < RUNS; ++run) {
        const test::RunResult r = encrypt();
        ASSERT_EQ(r.status, 0) << r.out;
        files.push_back(test::read_file(dir.file("sealed")));
    }
    expect_fresh_starts(dir, *desc, plain, files, {{CIPHER_TOOL, "key", "d"}, {emitted_decoder}});
}

// With the clock stopped, so that every run falls within one second.
TEST_F(RandomWords, CipherToolStartsEveryFileAfresh)
{
    const std::string dec = build_emitted("-d", "dec");
    expect_fresh_runs(31, [&] {
        return run_hooked(CIPHER_TOOL, {"key", "e", "plain", "sealed"},
                          {{"CIPHER_STOP_CLOCK", std::to_string(STOPPED_CLOCK)}});
    }, dec);
}

// The emitted encoder built with its clock stopped.
TEST_F(RandomWords, TheEmittedEncoderStartsEveryFileAfresh)
{
    test::write_file(dir.file("stopped_clock.h"), "#include <time.h>\n#define time(t) ((time_t)" +
                                                      std::to_string(STOPPED_CLOCK) + ")\n");
    const std::string enc = build_emitted("-e", "enc", "-include '" + dir.file("stopped_clock.h") + "'");
    const std::string dec = build_emitted("-d", "dec");
    expect_fresh_runs(32, [&] { return test::run(enc, {"plain", "sealed"}, dir.path()); }, dec);
}

// Without getrandom and /dev/urandom an encryption stops before it touches
// the output, and cipher_key new makes no key; decryption needs neither.
TEST_F(RandomWords, WithoutTheSystemsRandomSourceNothingIsWritten)
{
    test::write_file(dir.file("plain"), std::string("a plaintext"));
    ASSERT_EQ(test::run(CIPHER_TOOL, {"key", "e", "plain", "sealed"}, dir.path()).status, 0);
    test::write_file(dir.file("old"), OLD_CONTENTS);
    const std::string message = "Can not read the system's random source\n";
    const std::vector<std::pair<std::string, std::string>> no_random = {{"CIPHER_NO_RANDOM", "1"}};

    const test::RunResult over_old = run_hooked(CIPHER_TOOL, {"key", "e", "plain", "old"}, no_random);
    EXPECT_EQ(over_old.out, message);
    EXPECT_EQ(over_old.status, 1);
    EXPECT_EQ(test::read_text(dir.file("old")), OLD_CONTENTS);
    const test::RunResult to_new = run_hooked(CIPHER_TOOL, {"key", "e", "plain", "new"}, no_random);
    EXPECT_EQ(to_new.out, message);
    EXPECT_EQ(to_new.status, 1);
    EXPECT_FALSE(test::file_exists(dir.file("new")));
    const test::RunResult to_stdout = run_hooked(CIPHER_TOOL, {"key", "e", "plain", "/dev/stdout"}, no_random);
    EXPECT_EQ(to_stdout.out, "") << "a message or data on standard output";
    EXPECT_EQ(to_stdout.status, 1);
    const test::RunResult new_key = run_hooked(CIPHER_KEY, {"new", "fresh.key"}, no_random);
    EXPECT_EQ(new_key.out, message);
    EXPECT_EQ(new_key.status, 1);
    EXPECT_FALSE(test::file_exists(dir.file("fresh.key")));

    const test::RunResult back = run_hooked(CIPHER_TOOL, {"key", "d", "sealed", "back"}, no_random);
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_EQ(test::read_text(dir.file("back")), "a plaintext");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos)
            << entry.path() << " left behind";
}
