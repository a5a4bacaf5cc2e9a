// The emitted encoder and decoder as programs: built by real compilers, run,
// and crossing files with each other and with cipher_tool, on this host and on
// a big-endian one under emulation.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/block_chain.h"
#include "core/block_transform.h"
#include "core/file_stream.h"
#include "engine/block_engine.h"
#include "engine/engine_paths.h"
#include "tests/support/file_format.h"
#include "tests/support/test_support.h"

namespace {

// A program and its leading arguments; the file names follow.
using Command = std::vector<std::string>;

test::RunResult run_command(const Command& command, const std::vector<std::string>& files)
{
    std::vector<std::string> args(command.begin() + 1, command.end());
    args.insert(args.end(), files.begin(), files.end());
    return test::run(command[0], args);
}

struct KeyFile {
    std::string path;
    CipherPtr desc;
    int block() const { return desc->words * 4; }
};

KeyFile write_key(const test::TempDir& dir, const test::Bytes& bytes)
{
    const std::string path = dir.file("key");
    test::write_file(path, bytes);
    return {path, test::derive(bytes)};
}

test::Bytes fixture(const std::string& name)
{
    return test::read_file(std::string(FIXTURE_DIR) + "/" + name + ".key");
}

struct Programs {
    Command enc;
    Command dec;
};

// Writes the key's encoder and decoder with cipher_gen and builds both with
// the compiler command; `run_with` prefixes the programs (an emulator). The
// compiler's output is returned through `diagnostics`; false when a build
// failed.
bool build_programs(const test::TempDir& dir, const KeyFile& key, const std::string& compiler,
                    const std::string& tag, Programs& programs, std::string& diagnostics,
                    const Command& run_with = {})
{
    const std::string enc_c = dir.file(tag + "_enc.c");
    const std::string dec_c = dir.file(tag + "_dec.c");
    const test::RunResult gen = test::run(CIPHER_GEN, {key.path, "-e", enc_c, "-d", dec_c});
    if (gen.status != 0) {
        diagnostics = gen.out;
        return false;
    }
    diagnostics.clear();
    bool built = true;
    for (const auto& [src, exe, cmd] : {std::tuple{enc_c, dir.file(tag + "_enc"), &programs.enc},
                                        std::tuple{dec_c, dir.file(tag + "_dec"), &programs.dec}}) {
        const test::RunResult cc = test::shell(compiler + " '" + src + "' -o '" + exe + "'");
        diagnostics += cc.out;
        built = built && cc.status == 0;
        *cmd = run_with;
        cmd->push_back(exe);
    }
    return built;
}

Command tool(const KeyFile& key, const char* mode)
{
    return {CIPHER_TOOL, key.path, mode};
}

// The size word of an encrypted file, from its header block decrypted with the
// core's D: the emitted E must be the core's E.
std::uint32_t stored_size(const CipherDesc& desc, const test::Bytes& file)
{
    std::vector<std::uint32_t> block(static_cast<std::size_t>(desc.words));
    for (std::size_t j = 0; j < block.size(); ++j)
        for (int b = 3; b >= 0; --b)
            block[j] = block[j] << 8 | file[4 * j + static_cast<std::size_t>(b)];
    D(desc, block.data());
    return block.back();
}

// The sizes that every pair of programs is tried with: empty, a lone byte, one
// short of a block, a block, one over, three blocks and one, 64 and 300
// blocks and a part, and 1 MiB. cipher_tool runs the smallest through the
// cipher's definition, 64 blocks through its rounds with F's generated code
// (through its compiled programs where there is no such code), 300 blocks
// with F's code encrypting and the compiled programs decrypting, and 1 MiB
// through generated code in both directions.
std::vector<std::size_t> crossing_sizes(int block)
{
    const std::size_t bs = static_cast<std::size_t>(block);
    return {0, 1, bs - 1, bs, bs + 1, 3 * bs + 1, 64 * bs + 3, 300 * bs + 5, std::size_t{1} << 20};
}

// Encrypts plaintexts of every crossing size with one command and decrypts the
// results with the other: the encrypted file has 1 + ceil(N / BS) blocks, its
// header names N, and the plaintext comes back byte for byte.
void expect_crossing(const test::TempDir& dir, const KeyFile& key, const Command& encrypt,
                     const Command& decrypt, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    const std::size_t bs = static_cast<std::size_t>(key.block());
    for (const std::size_t n : crossing_sizes(key.block())) {
        SCOPED_TRACE("plaintext of " + std::to_string(n) + " bytes, seed " + std::to_string(seed));
        const test::Bytes plain = test::random_bytes(rng, n);
        const std::string in = dir.file("plain"), mid = dir.file("crypt"), back = dir.file("back");
        test::write_file(in, plain);
        const test::RunResult e = run_command(encrypt, {in, mid});
        ASSERT_EQ(e.out, "");
        ASSERT_EQ(e.status, 0);
        const test::Bytes crypt = test::read_file(mid);
        ASSERT_EQ(crypt.size(), bs * (1 + (n + bs - 1) / bs));
        EXPECT_EQ(stored_size(*key.desc, crypt), n);
        const test::RunResult d = run_command(decrypt, {mid, back});
        ASSERT_EQ(d.out, "");
        ASSERT_EQ(d.status, 0);
        EXPECT_TRUE(test::read_file(back) == plain) << "the plaintext did not come back";
    }
}

struct Direction {
    std::string name;
    Command encrypt, decrypt;
};

void expect_directions(const test::TempDir& dir, const KeyFile& key, const std::vector<Direction>& directions)
{
    std::uint32_t seed = 1;
    for (const Direction& direction : directions) {
        SCOPED_TRACE(direction.name);
        expect_crossing(dir, key, direction.encrypt, direction.decrypt, seed++);
    }
}

// A key whose encryption cipher_tool runs as the loop over the passes
// wherever it generates code, where this machine has that code.
bool takes_the_pass_loop(const CipherDesc& d)
{
    if (d.passes < 4 || d.words < 16)
        return false;
    if (!path_available(EncryptPath::NATIVE_PASSES))
        return true;
    if (default_chain_path(d) != EncryptPath::NATIVE_PASSES)
        return false;
    BlockEnginePtr engine(create_block_engine(d, {EncryptPath::NATIVE_PASSES, DecryptPath::REFERENCE}));
    return engine && engine_paths(*engine).encrypt == EncryptPath::NATIVE_PASSES;
}

// Keys for the crossings: fixtures and keys found by search, chosen for the
// shapes that matter (two and 31 words, the smallest tree, eight passes, the
// loop over the passes).
struct KeyCase {
    const char* name;
    test::Bytes (*bytes)();
};

test::Bytes find(std::uint32_t seed, bool (*pred)(const CipherDesc&))
{
    test::Bytes key = test::find_key(seed, 5000, pred);
    EXPECT_FALSE(key.empty()) << "no key found";
    return key;
}

const KeyCase KEY_CASES[] = {
    {"Empty", [] { return fixture("empty"); }},
    {"TwoWords", [] { return fixture("letter_U"); }},
    {"Sample", [] { return test::read_file(SAMPLE_KEY); }},
    {"ThirtyOneWords", [] { return find(31, [](const CipherDesc& d) { return d.words == 31; }); }},
    {"SmallestTreeFourPasses",
     [] { return find(3, [](const CipherDesc& d) { return d.funcsize == 3 && d.passes == 4; }); }},
    {"LongPassEightPasses",
     [] { return find(8, [](const CipherDesc& d) { return d.passes == 8 && d.steps >= 64 && d.words >= 16; }); }},
    {"LoopOverThePasses", [] { return find(34, takes_the_pass_loop); }},
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class EmittedCodecCrossing : public ::testing::TestWithParam<KeyCase> {};

}  // namespace

// Built with a plain cc -O2, as a user builds them.
TEST_P(EmittedCodecCrossing, FilesCrossInEveryDirection)
{
    test::TempDir dir;
    const KeyFile key = write_key(dir, GetParam().bytes());
    Programs cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;

    expect_directions(dir, key,
                      {
                          {"emitted encoder to emitted decoder", cc.enc, cc.dec},
                          {"cipher_tool to emitted decoder", tool(key, "encrypt"), cc.dec},
                          {"emitted encoder to cipher_tool", cc.enc, tool(key, "decrypt")},
                          {"cipher_tool to cipher_tool", tool(key, "encrypt"), tool(key, "decrypt")},
                      });
}

INSTANTIATE_TEST_SUITE_P(Keys, EmittedCodecCrossing, ::testing::ValuesIn(KEY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct CompilerCase {
    const char* name;
    const char* command;
};

const CompilerCase COMPILER_CASES[] = {
    {"GccDefault", "gcc -O2 -Wall -Wextra"},
    {"GccC89", "gcc -O2 -std=c89 -pedantic-errors -Wall -Wextra"},
    {"ClangDefault", "clang -O2 -Wall -Wextra"},
    {"ClangC89", "clang -O2 -std=c89 -pedantic-errors -Wall -Wextra"},
    {"Tcc", "tcc -Wall"},
    // This host's headers tell its byte order, so a stray -DBIG_ENDIAN must
    // not select the swaps.
    {"BigEndianMacroWhereTheHeadersKnowBetter", "cc -O2 -DBIG_ENDIAN -Wall -Wextra"},
};

// The one warning that -Wall -Wextra gives: table P is part of every file, but
// F reads it only when its tree holds a T.
bool only_unused_p(const std::string& diagnostics)
{
    std::size_t at = 0;
    while ((at = diagnostics.find("warning:", at)) != std::string::npos) {
        const std::string line = diagnostics.substr(at, diagnostics.find('\n', at) - at);
        if (line.find("-Wunused-variable") == std::string::npos ||
            (line.find("'P'") == std::string::npos && line.find("\u2018P\u2019") == std::string::npos))
            return false;
        at += line.size();
    }
    return diagnostics.find("error") == std::string::npos;
}

void PrintTo(const CompilerCase& c, std::ostream* os)
{
    *os << c.command;
}

class EmittedCodecCompilers : public ::testing::TestWithParam<CompilerCase> {};

}  // namespace

// Each compiler's programs cross files with those of a plain cc, both ways.
TEST_P(EmittedCodecCompilers, BuildCleanAndCrossWithCc)
{
    const std::string command = GetParam().command;
    const std::string compiler = command.substr(0, command.find(' '));
    if (!test::have_command(compiler))
        GTEST_SKIP() << compiler << " is not installed";
    // digit_7's tree has no T, so its P goes unused; letter_U's reads P.
    for (const char* name : {"digit_7", "letter_U"}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const KeyFile key = write_key(dir, fixture(name));
        Programs built, cc;
        std::string diagnostics;
        ASSERT_TRUE(build_programs(dir, key, command, "x", built, diagnostics)) << diagnostics;
        EXPECT_TRUE(only_unused_p(diagnostics)) << diagnostics;
        ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
        expect_directions(dir, key, {{"to cc's decoder", built.enc, cc.dec}, {"from cc's encoder", cc.enc, built.dec}});
    }
}

INSTANTIATE_TEST_SUITE_P(Compilers, EmittedCodecCompilers, ::testing::ValuesIn(COMPILER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Usage, "Can not open" and "Can not create" end with printf's count.
TEST(EmittedCodec, MessagesNameTheFile)
{
    test::TempDir dir;
    const KeyFile key = write_key(dir, fixture("letter_U"));
    Programs cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
    test::write_file(dir.file("plain"), std::string("some bytes"));
    ASSERT_EQ(run_command(cc.enc, {dir.file("plain"), dir.file("crypt")}).status, 0);
    for (const auto& [program, in] : {std::pair{cc.enc, dir.file("plain")}, std::pair{cc.dec, dir.file("crypt")}}) {
        SCOPED_TRACE(program[0]);
        const std::string usage = program[0] + " <infile> <outfile>\n";
        const std::string missing = dir.file("missing"), uncreatable = dir.file("no/such/out");
        const struct {
            std::vector<std::string> files;
            std::string out;
        } cases[] = {
            {{}, usage},
            {{in}, usage},
            {{missing, dir.file("out")}, "Can not open " + missing + "\n"},
            {{in, uncreatable}, "Can not create " + uncreatable + "\n"},
        };
        for (const auto& c : cases) {
            const test::RunResult r = run_command(program, c.files);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.status, static_cast<int>(c.out.size())) << "the status is printf's count";
        }
        EXPECT_FALSE(test::file_exists(dir.file("out"))) << "created although the input is missing";
    }
}

namespace {

// Runs a refusal twice through `run`, which is given the output's name:
// once where the output does not exist (it must not be created) and once
// where it holds a file of the user's (it must stay as it was).
void expect_refusal_keeps_output(const test::TempDir& dir, const std::string& expected,
                                 const std::function<test::RunResult(const std::string& out)>& run)
{
    const std::string out = dir.file("out");
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing output" : "with no output yet");
        std::remove(out.c_str());
        if (existing)
            test::write_file(out, std::string("notes the user keeps\n"));
        const test::RunResult r = run(out);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.status, 1);
        if (existing)
            EXPECT_EQ(test::read_text(out), "notes the user keeps\n") << "an existing output was changed";
        else
            EXPECT_FALSE(test::file_exists(out)) << "an output was created";
    }
    std::remove(out.c_str());
}

// The same for the program on an input file, which must be intact
// afterwards as well.
void expect_refusal_leaves_files(const test::TempDir& dir, const Command& program, const std::string& in,
                                 const std::string& expected)
{
    const test::Bytes before = test::read_file(in);
    expect_refusal_keeps_output(dir, expected, [&](const std::string& out) { return run_command(program, {in, out}); });
    EXPECT_TRUE(test::read_file(in) == before) << "the input changed";
}

}  // namespace

// A file is refused unless its length is a whole number of blocks, at least
// one, and its stored size names exactly as many data blocks as follow. The
// whole test comes before the output is created, in both programs.
TEST(EmittedCodec, DecoderRefusesWhatCipherToolRefuses)
{
    test::TempDir dir;
    const KeyFile key = write_key(dir, test::read_file(SAMPLE_KEY));
    const std::size_t bs = static_cast<std::size_t>(key.block());
    Programs cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
    std::mt19937 rng(7);
    const auto encrypted = [&](std::size_t n) {
        test::write_file(dir.file("plain"), test::random_bytes(rng, n));
        EXPECT_EQ(run_command(cc.enc, {dir.file("plain"), dir.file("crypt")}).status, 0);
        return test::read_file(dir.file("crypt"));
    };
    const test::Bytes five = encrypted(5), long_file = encrypted(3 * bs + 1), short_file = encrypted(bs + 1);
    test::Bytes appended = short_file;
    appended.insert(appended.end(), short_file.end() - static_cast<long>(bs), short_file.end());

    const struct {
        const char* name;
        test::Bytes file;
    } refused[] = {
        {"an empty file", {}},
        {"one byte short of a block", test::random_bytes(rng, bs - 1)},
        {"a block and a byte", test::random_bytes(rng, bs + 1)},
        {"three blocks of noise", test::random_bytes(rng, 3 * bs)},
        {"a lone header that names 5 bytes", test::Bytes(five.begin(), five.begin() + static_cast<long>(bs))},
        {"the last block removed", test::Bytes(long_file.begin(), long_file.end() - static_cast<long>(bs))},
        {"a block appended", appended},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        test::write_file(dir.file("bad"), c.file);
        {
            SCOPED_TRACE("emitted decoder");
            expect_refusal_leaves_files(dir, cc.dec, dir.file("bad"), "Decrypt error\n");
        }
        {
            SCOPED_TRACE("cipher_tool");
            expect_refusal_leaves_files(dir, tool(key, "decrypt"), dir.file("bad"), "Decrypt error\n");
        }
    }

    // The header of an empty plaintext alone is a complete file.
    test::write_file(dir.file("header"), encrypted(0));
    const test::RunResult header = run_command(cc.dec, {dir.file("header"), dir.file("out")});
    EXPECT_EQ(header.out, "");
    EXPECT_EQ(header.status, 0);
    EXPECT_TRUE(test::read_file(dir.file("out")).empty());
}

namespace {

// An encrypted file of `length` bytes, sparse after its header, whose header
// names `size`: the header is built and encrypted here with the core's E.
void write_sparse_encrypted(const std::string& path, const CipherDesc& desc, std::uint32_t size,
                            std::uintmax_t length)
{
    std::vector<std::uint32_t> block(static_cast<std::size_t>(desc.words), 0x5a5a5a5au);
    block.back() = size;
    E(desc, block.data());
    test::Bytes bytes;
    for (const std::uint32_t word : block)
        for (int b = 0; b < 4; ++b)
            bytes.push_back(static_cast<unsigned char>(word >> (8 * b)));
    test::write_file(path, bytes);
    std::filesystem::resize_file(path, length);
}

void write_sparse(const std::string& path, std::uintmax_t length)
{
    test::write_file(path, std::string("the start of a large file"));
    std::filesystem::resize_file(path, length);
}

constexpr std::uintmax_t FOUR_GIB = std::uintmax_t{1} << 32;

}  // namespace

// Inputs that the programs refuse before they create anything, and outputs
// that fail as they are written. Every refusal and failure ends with status 1.
TEST(EmittedCodec, RefusalsAndFailuresLoseNoData)
{
    test::TempDir dir;
    const KeyFile key = write_key(dir, fixture("letter_U"));
    const std::uintmax_t bs = static_cast<std::uintmax_t>(key.block());
    Programs cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
    std::mt19937 rng(15);
    const test::Bytes plain = test::random_bytes(rng, 100000);
    const std::string plain_path = dir.file("plain"), crypt_path = dir.file("crypt");
    test::write_file(plain_path, plain);
    ASSERT_EQ(run_command(cc.enc, {plain_path, crypt_path}).status, 0);
    ASSERT_EQ(::link(plain_path.c_str(), dir.file("plain_link").c_str()), 0);
    ASSERT_EQ(::link(crypt_path.c_str(), dir.file("crypt_link").c_str()), 0);
    std::filesystem::create_directory(dir.file("folder"));
    // The encoder's size word has 32 bits; a decoder that measured the file in
    // 32 bits would take this one for 2 blocks and accept a size of 1.
    write_sparse(dir.file("four_gib_and_100"), FOUR_GIB + 100);
    write_sparse(dir.file("four_gib"), FOUR_GIB);
    write_sparse_encrypted(dir.file("beyond_32_bits"), *key.desc, 1, FOUR_GIB + 2 * bs);

    const std::string some_bytes = "printf 'some bytes' | ";
    const struct {
        const char* name;
        const Command* program;
        std::string in;
        std::string message;
        std::string shell_prefix;  // runs the program through the shell after this
    } refused[] = {
        {"encoder: a folder", &cc.enc, dir.file("folder"), "Can not read " + dir.file("folder") + "\n", ""},
        {"encoder: a pipe", &cc.enc, "/dev/stdin", "Can not read /dev/stdin\n", some_bytes},
        {"encoder: 4 GiB and 100 bytes", &cc.enc, dir.file("four_gib_and_100"),
         "Can not encrypt " + dir.file("four_gib_and_100") + ": larger than 4294967295 bytes\n", ""},
        {"encoder: exactly 4 GiB", &cc.enc, dir.file("four_gib"),
         "Can not encrypt " + dir.file("four_gib") + ": larger than 4294967295 bytes\n", ""},
        {"decoder: a folder", &cc.dec, dir.file("folder"), "Can not read " + dir.file("folder") + "\n", ""},
        {"decoder: a pipe", &cc.dec, "/dev/stdin", "Can not read /dev/stdin\n", some_bytes},
        {"decoder: a length beyond 32 bits", &cc.dec, dir.file("beyond_32_bits"), "Decrypt error\n", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        expect_refusal_keeps_output(dir, c.message, [&](const std::string& out) {
            return c.shell_prefix.empty()
                       ? run_command(*c.program, {c.in, out})
                       : test::shell(c.shell_prefix + "'" + c.program->back() + "' '" + c.in + "' '" + out + "'");
        });
    }
    EXPECT_EQ(std::filesystem::file_size(dir.file("four_gib_and_100")), FOUR_GIB + 100);
    EXPECT_EQ(std::filesystem::file_size(dir.file("beyond_32_bits")), FOUR_GIB + 2 * bs);

    // The output names the input: by the same name, another spelling of it,
    // or a hard link. Nothing is opened for writing and the input is intact.
    const test::Bytes crypt = test::read_file(crypt_path);
    const struct {
        const char* name;
        const Command* program;
        std::string in, out;
    } same_file[] = {
        {"encoder: the same name", &cc.enc, plain_path, plain_path},
        {"encoder: another spelling", &cc.enc, plain_path, dir.path() + "/./plain"},
        {"encoder: a hard link", &cc.enc, plain_path, dir.file("plain_link")},
        {"decoder: the same name", &cc.dec, crypt_path, crypt_path},
        {"decoder: another spelling", &cc.dec, crypt_path, dir.path() + "/./crypt"},
        {"decoder: a hard link", &cc.dec, crypt_path, dir.file("crypt_link")},
    };
    for (const auto& c : same_file) {
        SCOPED_TRACE(c.name);
        const test::RunResult r = run_command(*c.program, {c.in, c.out});
        EXPECT_EQ(r.out, "Can not create " + c.out + ": same file as " + c.in + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(test::read_file(plain_path) == plain) << "the plaintext changed";
        EXPECT_TRUE(test::read_file(crypt_path) == crypt) << "the encrypted file changed";
    }

    // Writes that fail part-way: a full device, and a file size limit with
    // its signal ignored, so that write reports the failure. The decoder's
    // output up to the failure is the plaintext's start.
    const bool have_full = test::file_exists("/dev/full");
    const std::string limited = "trap '' XFSZ; ulimit -f 8; exec ";
    const struct {
        const char* name;
        const Command* program;
        std::string in, out, shell_prefix;
    } failing[] = {
        {"encoder: /dev/full", &cc.enc, plain_path, "/dev/full", ""},
        {"decoder: /dev/full", &cc.dec, crypt_path, "/dev/full", ""},
        {"encoder: a file size limit", &cc.enc, plain_path, dir.file("limited"), limited},
        {"decoder: a file size limit", &cc.dec, crypt_path, dir.file("limited"), limited},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.name);
        if (c.out == "/dev/full" && !have_full) {
            std::cout << "[ SKIPPED  ] " << c.name << ": this host has no /dev/full\n";
            continue;
        }
        const test::RunResult r =
            c.shell_prefix.empty()
                ? run_command(*c.program, {c.in, c.out})
                : test::shell(c.shell_prefix + "'" + c.program->back() + "' '" + c.in + "' '" + c.out + "'");
        EXPECT_EQ(r.out, "Can not write " + c.out + "\n");
        EXPECT_EQ(r.status, 1);
        if (c.out == "/dev/full")
            continue;
        const test::Bytes written = test::read_file(c.out);
        const std::size_t full_length = c.program == &cc.enc ? crypt.size() : plain.size();
        EXPECT_GT(written.size(), 0u) << "the limit should let some blocks through";
        EXPECT_LT(written.size(), full_length) << "the limit should stop the output part-way";
        if (c.program == &cc.dec) {
            EXPECT_TRUE(std::equal(written.begin(), written.end(), plain.begin())) << "not the plaintext's start";
        }
        std::remove(c.out.c_str());
    }
}


// The input is cut short while it is read: the program stops with "Can not
// read" and status 1 instead of padding the output to its promised length.
// The output is a FIFO that the test drains; its first bytes show that the
// program has passed its checks and read only the start of its input, so
// cutting the input then is never too early nor too late.
TEST(EmittedCodec, InputCutShortWhileRead)
{
    test::TempDir dir;
    const KeyFile key = write_key(dir, fixture("letter_U"));
    Programs cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
    std::mt19937 rng(16);
    const std::size_t length = std::size_t{1} << 20, cut = length / 2 + 3;
    test::write_file(dir.file("plain"), test::random_bytes(rng, length));
    ASSERT_EQ(run_command(cc.enc, {dir.file("plain"), dir.file("crypt")}).status, 0);
    for (const auto& [name, program, source] :
         {std::tuple{"encoder", &cc.enc, dir.file("plain")}, std::tuple{"decoder", &cc.dec, dir.file("crypt")}}) {
        SCOPED_TRACE(name);
        const std::string in = dir.file("in"), fifo = dir.file("fifo");
        test::write_file(in, test::read_file(source));
        std::remove(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int sink = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(sink, 0);
        std::vector<std::string> args(program->begin() + 1, program->end());
        args.insert(args.end(), {in, fifo});
        const test::Started child = test::start(program->front(), args);
        bool was_cut = false;
        std::size_t drained = 0;
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd fds[2] = {{sink, POLLIN, 0}, {child.out_fd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                break;
            if (fds[0].revents & POLLIN) {
                if (!was_cut)
                    was_cut = truncate(in.c_str(), static_cast<off_t>(cut)) == 0;
                const ssize_t got = read(sink, buf, sizeof buf);
                drained += got > 0 ? static_cast<std::size_t>(got) : 0;
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                const ssize_t got = read(child.out_fd, buf, sizeof buf);
                if (got <= 0)
                    break;
                out.append(buf, static_cast<std::size_t>(got));
            }
        }
        const test::RunResult ended = test::finish(child);
        for (ssize_t got; (got = read(sink, buf, sizeof buf)) > 0;)
            drained += static_cast<std::size_t>(got);
        close(sink);
        EXPECT_TRUE(was_cut) << "no output came before the program ended";
        EXPECT_EQ(out + ended.out, "Can not read " + in + "\n");
        EXPECT_EQ(ended.status, 1);
        EXPECT_LT(drained, length) << "the output went on past the end of the input";
    }
}

// The largest plaintext that the size word names, 2^32 - 1 bytes, sparse but
// with random pieces at its start, middle and end: cipher_tool's file of it,
// longer than 2^32 bytes, decodes with the emitted decoder, and the emitted
// encoder's file of it decrypts with cipher_tool. It moves 16 GiB through the
// programs and takes minutes, so it runs only when asked for.
TEST(EmittedCodecLong, LargestPlaintextCrosses)
{
    const char* wanted = std::getenv("CIPHER_LONG_TESTS");
    if (!wanted || std::string(wanted) != "1")
        GTEST_SKIP() << "a long test (minutes, 8 GiB of temporary files): set CIPHER_LONG_TESTS=1 to run it";
    test::TempDir dir;
    const KeyFile key = write_key(dir, fixture("letter_U"));
    const std::uintmax_t bs = static_cast<std::uintmax_t>(key.block());
    Programs cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
    const std::uintmax_t n = FOUR_GIB - 1;
    const std::string plain = dir.file("plain"), crypt = dir.file("crypt");
    {
        std::mt19937 rng(32);
        std::fstream f(plain, std::ios::binary | std::ios::out | std::ios::trunc);
        for (const std::uintmax_t at : {std::uintmax_t{0}, n / 2 - 500, n - 1000}) {
            const test::Bytes piece = test::random_bytes(rng, 1000);
            f.seekp(static_cast<std::streamoff>(at));
            f.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        }
        ASSERT_TRUE(f.good());
    }
    ASSERT_EQ(std::filesystem::file_size(plain), n);
    const std::uintmax_t encrypted_length = bs * (1 + (n + bs - 1) / bs);
    const auto header_size = [&](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        test::Bytes header(static_cast<std::size_t>(bs));
        f.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
        return stored_size(*key.desc, header);
    };

    ASSERT_EQ(run_command(tool(key, "encrypt"), {plain, crypt}).status, 0);
    EXPECT_EQ(std::filesystem::file_size(crypt), encrypted_length);
    EXPECT_EQ(header_size(crypt), n);
    // The plaintext goes through a pipe to cmp, to spare 4 GiB of disk.
    const test::RunResult decoded =
        test::shell("{ '" + cc.dec.back() + "' '" + crypt + "' /dev/stdout; echo $? >'" + dir.file("status") +
                    "'; } | cmp - '" + plain + "'");
    EXPECT_EQ(decoded.out, "");
    EXPECT_EQ(decoded.status, 0) << "the decoded plaintext differs";
    EXPECT_EQ(test::read_text(dir.file("status")), "0\n");
    std::remove(crypt.c_str());

    ASSERT_EQ(run_command(cc.enc, {plain, crypt}).status, 0);
    EXPECT_EQ(std::filesystem::file_size(crypt), encrypted_length);
    EXPECT_EQ(header_size(crypt), n);
    ASSERT_EQ(run_command(tool(key, "decrypt"), {crypt, dir.file("back")}).status, 0);
    std::remove(crypt.c_str());
    EXPECT_EQ(test::shell("cmp '" + dir.file("back") + "' '" + plain + "'").status, 0) << "cipher_tool's plaintext differs";
}

namespace {

// The wine server of one prefix, started before the first program and kept
// running until the test ends, so that its folder can go then. A server left
// to stop by itself once a program has ended can be on its way out just as
// the next program connects, and that program then fails to start.
struct WineServer {
    WineServer(std::string environment, const std::string& prefix) : env(std::move(environment))
    {
        (void)::mkdir(prefix.c_str(), 0700);
        // Its own output goes nowhere: the server outlives the shell that
        // starts it, and would hold a pipe of the shell open.
        test::shell(env + " wineserver -p </dev/null >/dev/null 2>&1");
    }
    ~WineServer() { test::shell(env + " wineserver -k"); }
    WineServer(const WineServer&) = delete;
    WineServer& operator=(const WineServer&) = delete;

    std::string env;
};

std::string without_carriage_returns(const std::string& text)
{
    std::string out;
    for (const char ch : text)
        if (ch != '\r')
            out += ch;
    return out;
}

}  // namespace

// Windows: the programs build cleanly with the cross compiler and, under wine,
// cross files with this host's programs and with cipher_tool. There long has
// 32 bits and names are not file ids: a file beyond ftell's range is refused
// before anything is created, and the input's own name as output is refused.
TEST(EmittedCodecWindows, BuildsCleanAndCrossesUnderWine)
{
    const std::string cross = "x86_64-w64-mingw32-gcc";
    if (!test::have_command(cross))
        GTEST_SKIP() << cross << " is not installed (Debian package gcc-mingw-w64-x86-64)";
    test::TempDir dir;
    const KeyFile key = write_key(dir, fixture("letter_U"));
    Programs windows, cc;
    std::string diagnostics;
    for (const std::string flags : {"-O2 -Wall -Wextra", "-O2 -std=c89 -pedantic-errors -Wall -Wextra"}) {
        SCOPED_TRACE(flags);
        ASSERT_TRUE(build_programs(dir, key, cross + " " + flags, "win", windows, diagnostics)) << diagnostics;
        EXPECT_TRUE(only_unused_p(diagnostics)) << diagnostics;
    }
    if (!test::have_command("wine"))
        GTEST_SKIP() << "wine is not installed: the Windows build was not run";
    ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;

    // A wine prefix of its own inside the folder, the wine server's socket
    // folder there too (wine makes it below TMPDIR), and no desktop
    // integration.
    const WineServer server("HOME='" + dir.path() + "' TMPDIR='" + dir.path() + "' WINEPREFIX='" + dir.file("wine") +
                                "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'",
                            dir.file("wine"));
    const std::string wine = dir.file("wine.sh");
    test::write_file(wine, "#!/bin/sh\n" + server.env + " exec wine \"$@\" 2>/dev/null\n");
    ASSERT_EQ(::chmod(wine.c_str(), 0700), 0);
    const Command enc = {wine, windows.enc.back() + ".exe"}, dec = {wine, windows.dec.back() + ".exe"};
    expect_directions(dir, key,
                      {
                          {"Windows to this host's decoder", enc, cc.dec},
                          {"this host's encoder to Windows", cc.enc, dec},
                          {"Windows to cipher_tool", enc, tool(key, "decrypt")},
                          {"cipher_tool to Windows", tool(key, "encrypt"), dec},
                      });

    test::write_file(dir.file("plain"), std::string("some bytes"));
    ASSERT_EQ(run_command(cc.enc, {dir.file("plain"), dir.file("crypt")}).status, 0);
    write_sparse(dir.file("four_gib_and_100"), FOUR_GIB + 100);
    write_sparse(dir.file("two_gib"), std::uintmax_t{1} << 31);
    const struct {
        const char* name;
        const Command* program;
        std::string in, out, message;
    } refused[] = {
        {"encoder: the same name", &enc, dir.file("plain"), dir.file("plain"),
         "Can not create " + dir.file("plain") + ": same file as " + dir.file("plain") + "\n"},
        {"decoder: the same name", &dec, dir.file("crypt"), dir.file("crypt"),
         "Can not create " + dir.file("crypt") + ": same file as " + dir.file("crypt") + "\n"},
        {"encoder: 4 GiB and 100 bytes", &enc, dir.file("four_gib_and_100"), dir.file("out"),
         "Can not read " + dir.file("four_gib_and_100") + "\n"},
        {"encoder: 2 GiB", &enc, dir.file("two_gib"), dir.file("out"), "Can not read " + dir.file("two_gib") + "\n"},
        {"decoder: 4 GiB and 100 bytes", &dec, dir.file("four_gib_and_100"), dir.file("out"),
         "Can not read " + dir.file("four_gib_and_100") + "\n"},
    };
    const test::Bytes plain = test::read_file(dir.file("plain")), crypt = test::read_file(dir.file("crypt"));
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const test::RunResult r = run_command(*c.program, {c.in, c.out});
        EXPECT_EQ(without_carriage_returns(r.out), c.message);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(test::file_exists(dir.file("out"))) << "an output was created";
        EXPECT_TRUE(test::read_file(dir.file("plain")) == plain && test::read_file(dir.file("crypt")) == crypt)
            << "an input changed";
    }

    // The random words come from rand_s: with the clock stopped, runs of one
    // plaintext share no block at any place, and each decrypts.
    Programs stopped;
    test::write_file(dir.file("stopped_clock.h"), "#include <time.h>\n#define time(t) ((time_t)1700000000)\n");
    ASSERT_TRUE(build_programs(dir, key, cross + " -O2 -include '" + dir.file("stopped_clock.h") + "'", "stopped",
                               stopped, diagnostics))
        << diagnostics;
    std::mt19937 rng(0x5AD5u);
    const test::Bytes many = test::random_bytes(rng, 5 * static_cast<std::size_t>(key.block()) + 3);
    test::write_file(dir.file("many"), many);
    std::set<std::pair<std::size_t, std::string>> blocks;
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string sealed = dir.file("sealed" + std::to_string(run));
        ASSERT_EQ(run_command({wine, stopped.enc.back() + ".exe"}, {dir.file("many"), sealed}).status, 0);
        const test::Bytes file = test::read_file(sealed);
        const std::size_t bs = static_cast<std::size_t>(key.block());
        for (std::size_t i = 0; i < file.size() / bs; ++i)
            EXPECT_TRUE(blocks.insert({i, std::string(file.begin() + static_cast<std::ptrdiff_t>(i * bs),
                                                      file.begin() + static_cast<std::ptrdiff_t>((i + 1) * bs))})
                            .second)
                << "block " << i << " repeats";
        ASSERT_EQ(run_command(tool(key, "decrypt"), {sealed, dir.file("back")}).status, 0);
        EXPECT_TRUE(test::read_file(dir.file("back")) == many);
    }
}

// Where the system has no random source, the encoder seeds the C library's
// generator with the time in seconds xor K[0] and draws the header's words,
// then the partial block's: given those words, the file streams write the
// same bytes. The encoder is built with its clock stopped and with
// /dev/urandom refused.
TEST(EmittedCodec, WithoutARandomSourceWritesWhatTheStreamsWriteFromTheClock)
{
    test::TempDir dir;
    const KeyFile key = write_key(dir, test::read_file(SAMPLE_KEY));
    const std::size_t bs = static_cast<std::size_t>(key.block());
    constexpr std::time_t FIXED_TIME = 1700000000;
    test::write_file(dir.file("no_random.h"),
                     "#include <stdio.h>\n#include <string.h>\n#include <time.h>\n"
                     "static FILE *no_random_fopen(const char *name, const char *mode)\n"
                     "{\n\treturn strcmp(name, \"/dev/urandom\") == 0 ? NULL : fopen(name, mode);\n}\n"
                     "#define fopen no_random_fopen\n#define time(t) ((time_t)" +
                         std::to_string(FIXED_TIME) + ")\n");
    Programs cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2 -include '" + dir.file("no_random.h") + "'", "cc", cc, diagnostics))
        << diagnostics;
    const StartWords words = test::clock_start_words(*key.desc, FIXED_TIME);
    std::mt19937 rng(5);
    for (const std::size_t n : {std::size_t{0}, bs + 3, 2 * bs}) {
        SCOPED_TRACE("plaintext of " + std::to_string(n) + " bytes");
        test::write_file(dir.file("plain"), test::random_bytes(rng, n));
        ASSERT_EQ(run_command(cc.enc, {dir.file("plain"), dir.file("emitted")}).status, 0);
        std::FILE* in = std::fopen(dir.file("plain").c_str(), "rb");
        std::FILE* out = std::fopen(dir.file("streams").c_str(), "wb");
        ASSERT_TRUE(in && out);
        EXPECT_EQ(encrypt_file(reference_coder(*key.desc), in, out, words), FILE_DONE);
        std::fclose(in);
        std::fclose(out);
        EXPECT_TRUE(test::read_file(dir.file("emitted")) == test::read_file(dir.file("streams")));
    }
}

namespace {

// The cross tools for a big-endian host, or an empty command with the reason.
Command emulator(std::string& missing)
{
    for (const char* tool_name : {"s390x-linux-gnu-gcc", "qemu-s390x"})
        if (!test::have_command(tool_name)) {
            missing = std::string(tool_name) + " is not installed";
            return {};
        }
    std::string path = test::shell("command -v qemu-s390x").out;
    path.erase(path.find_last_not_of(" \n") + 1);
    return {path};
}

class EmittedCodecBigEndian : public ::testing::TestWithParam<const char*> {};

}  // namespace

// On s390x the files must be those of this little-endian host, whether
// BIG_ENDIAN comes from the command line or from the system headers (glibc
// defines it, and BYTE_ORDER equal to it, in the default mode). In strict C89
// the headers say nothing and the macro alone decides.
TEST_P(EmittedCodecBigEndian, CrossesWithThisHost)
{
    std::string missing;
    const Command qemu = emulator(missing);
    if (qemu.empty())
        GTEST_SKIP() << missing;
    for (const char* name : {"letter_U", "digit_7"}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const KeyFile key = write_key(dir, fixture(name));
        Programs s390x, cc;
        std::string diagnostics;
        ASSERT_TRUE(build_programs(dir, key, std::string("s390x-linux-gnu-gcc -static -O2 ") + GetParam(), "s390x",
                                   s390x, diagnostics, qemu))
            << diagnostics;
        ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
        expect_directions(dir, key,
                          {
                              {"s390x to s390x", s390x.enc, s390x.dec},
                              {"s390x to this host's decoder", s390x.enc, cc.dec},
                              {"this host's encoder to s390x", cc.enc, s390x.dec},
                              {"s390x to cipher_tool", s390x.enc, tool(key, "decrypt")},
                              {"cipher_tool to s390x", tool(key, "encrypt"), s390x.dec},
                          });
    }
}

namespace {

std::string s390x_case_name(const ::testing::TestParamInfo<const char*>& info)
{
    const char* const names[] = {"MacroGiven", "HeadersDecide", "StrictC89MacroGiven"};
    return names[info.index];
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(S390x, EmittedCodecBigEndian,
                         ::testing::Values("-DBIG_ENDIAN", "", "-std=c89 -pedantic-errors -DBIG_ENDIAN"),
                         s390x_case_name);

// The control for the test above: in strict C89 the headers define no
// BIG_ENDIAN, and without the macro the s390x programs keep their own byte
// order, so their files do not cross. This shows that the emulated host really
// is big-endian and that the crossing above depends on the swaps.
TEST(EmittedCodecBigEndianControl, WithoutSwapsTheFilesDoNotCross)
{
    std::string missing;
    const Command qemu = emulator(missing);
    if (qemu.empty())
        GTEST_SKIP() << missing;
    test::TempDir dir;
    const KeyFile key = write_key(dir, fixture("digit_7"));
    Programs s390x, cc;
    std::string diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "s390x-linux-gnu-gcc -static -O2 -std=c89 -pedantic", "s390x", s390x,
                               diagnostics, qemu))
        << diagnostics;
    ASSERT_TRUE(build_programs(dir, key, "cc -O2", "cc", cc, diagnostics)) << diagnostics;
    std::mt19937 rng(11);
    const test::Bytes plain = test::random_bytes(rng, 3 * static_cast<std::size_t>(key.block()) + 1);
    test::write_file(dir.file("plain"), plain);
    ASSERT_EQ(run_command(s390x.enc, {dir.file("plain"), dir.file("crypt")}).status, 0);
    const test::RunResult host = run_command(cc.dec, {dir.file("crypt"), dir.file("back")});
    EXPECT_FALSE(host.out.empty() && test::read_file(dir.file("back")) == plain);
}
