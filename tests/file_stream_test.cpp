// The encrypted-file streams in-process: round trips, the layout decoded
// without decrypt_file, the size rule, the random words and every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/allocation.h"
#include "core/block_chain.h"
#include "core/block_transform.h"
#include "core/file_stream.h"
#include "core/positioned_io.h"
#include "engine/block_engine.h"
#include "engine/engine_paths.h"
#include "tests/support/file_format.h"
#include "tests/support/memory_stream.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;

constexpr std::uint32_t SEED = 0x5EA1F11Eu;
// Every encryption here takes these random words, so that its file is the
// same on every run.
const StartWords FIXED_WORDS = test::seeded_start_words(0x57A87u);

std::size_t block_size(const CipherDesc& desc)
{
    return 4 * static_cast<std::size_t>(desc.words);
}

using test::block_words;
using test::put_word;

// An encrypted file taken apart by its layout alone (tests/support/file_format.h).
test::Layout decode_layout(const CipherDesc& desc, const Bytes& file)
{
    std::optional<test::Layout> layout = test::read_encrypted(desc, file);
    if (!layout) {
        ADD_FAILURE() << "the size rule refuses a file that the streams wrote";
        return {};
    }
    return *layout;
}

// What one call of a stream operation did.
struct StreamRun {
    FileResult result;
    Bytes out;
    std::string printed;
    long in_position;  // where the input was left
};

using StreamOp = std::function<FileResult(std::FILE* in, std::FILE* out)>;

// Runs op on the two streams with standard output captured in a file of the
// folder; returns the result and what was printed.
std::pair<FileResult, std::string> run_captured(const test::TempDir& dir, std::FILE* in, std::FILE* out,
                                                const StreamOp& op)
{
    std::fflush(stdout);
    const int saved = dup(1);
    const int capture = open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(capture, 1);
    close(capture);
    const FileResult result = op(in, out);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return {result, test::read_text(dir.file("stdout"))};
}

// Runs op from the file at in_path into a fresh output file.
StreamRun run_on_file(const test::TempDir& dir, const std::string& in_path, const StreamOp& op)
{
    std::FILE* in = std::fopen(in_path.c_str(), "rb");
    std::FILE* out = std::fopen(dir.file("out").c_str(), "wb+");
    if (!in || !out)
        throw std::runtime_error("cannot open the streams");
    const auto [result, printed] = run_captured(dir, in, out, op);
    const long position = std::ftell(in);
    std::fclose(in);
    std::fclose(out);
    return {result, test::read_file(dir.file("out")), printed, position};
}

StreamRun run_op(const test::TempDir& dir, const Bytes& input, const StreamOp& op)
{
    test::write_file(dir.file("in"), input);
    return run_on_file(dir, dir.file("in"), op);
}

// The stream operations on a file, through the reference evaluator when the
// coder is made from a description alone, else through its engine.
StreamRun encrypt(const test::TempDir& dir, const BlockCoder& coder, const Bytes& plain,
                  const StartWords& random = FIXED_WORDS)
{
    return run_op(dir, plain, [&](std::FILE* in, std::FILE* out) { return encrypt_file(coder, in, out, random); });
}

StreamRun decrypt(const test::TempDir& dir, const BlockCoder& coder, const Bytes& sealed)
{
    return run_op(dir, sealed, [&](std::FILE* in, std::FILE* out) { return decrypt_file(coder, in, out); });
}

StreamRun check(const test::TempDir& dir, const BlockCoder& coder, const Bytes& sealed)
{
    return run_op(dir, sealed, [&](std::FILE* in, std::FILE*) { return check_encrypted_file(coder, in); });
}

// Encrypts, checks the length and the layout, decrypts, and checks that the
// plaintext came back.
void expect_round_trip(const test::TempDir& dir, const CipherDesc& desc, const Bytes& plain)
{
    const std::size_t bs = block_size(desc);
    SCOPED_TRACE("N = " + std::to_string(plain.size()) + ", BS = " + std::to_string(bs));
    const StreamRun sealed = encrypt(dir, reference_coder(desc), plain);
    ASSERT_EQ(sealed.result, FILE_DONE);
    EXPECT_EQ(sealed.printed, "");
    ASSERT_EQ(sealed.out.size(), bs * (1 + (plain.size() + bs - 1) / bs));

    const test::Layout layout = decode_layout(desc, sealed.out);
    EXPECT_EQ(layout.n, plain.size());
    EXPECT_TRUE(layout.plain == plain) << "the layout does not carry the plaintext";

    const StreamRun opened = decrypt(dir, reference_coder(desc), sealed.out);
    EXPECT_EQ(opened.result, FILE_DONE);
    EXPECT_EQ(opened.printed, "");
    EXPECT_TRUE(opened.out == plain) << "decrypt_file did not give the plaintext back";
}

// Keys that cover the extremes of the block length and every pass count.
std::vector<Bytes> covering_keys()
{
    const std::function<bool(const CipherDesc&)> wanted[] = {
        [](const CipherDesc& d) { return d.words == 2; },
        [](const CipherDesc& d) { return d.words == 31; },
        [](const CipherDesc& d) { return d.passes == 2; },
        [](const CipherDesc& d) { return d.passes == 4; },
        [](const CipherDesc& d) { return d.passes == 8; },
    };
    std::vector<Bytes> keys;
    std::uint32_t seed = SEED;
    for (const auto& pred : wanted) {
        keys.push_back(test::find_key(seed++, 5000, pred));
        if (keys.back().empty())
            ADD_FAILURE() << "no key found for one of the shapes";
    }
    return keys;
}

}  // namespace

TEST(FileStream, RoundTripForEveryLengthUpToThreeBlocks)
{
    test::TempDir dir;
    std::mt19937 rng(SEED);
    SCOPED_TRACE("seed " + std::to_string(SEED));
    for (const Bytes& key : covering_keys()) {
        const CipherPtr desc = test::derive(key);
        const std::size_t bs = block_size(*desc);
        SCOPED_TRACE("words " + std::to_string(desc->words) + ", passes " + std::to_string(desc->passes));
        for (std::size_t n = 0; n <= 3 * bs + 1; ++n) {
            expect_round_trip(dir, *desc, test::random_bytes(rng, n));
            if (testing::Test::HasFailure())
                return;
        }
    }
}

TEST(FileStream, RoundTripAcrossChunkBoundaries)
{
    test::TempDir dir;
    std::mt19937 rng(SEED + 1);
    for (const int words : {31, 8}) {
        const Bytes key = test::find_key(SEED + 10 + words, 5000, [&](const CipherDesc& d) { return d.words == words; });
        ASSERT_FALSE(key.empty());
        const CipherPtr desc = test::derive(key);
        const std::size_t bs = block_size(*desc);
        // The streams move 64 KiB rounded up to whole blocks; the first chunk
        // also holds the header and the partial block.
        const std::size_t chunk = (65536 + bs - 1) / bs * bs;
        for (const std::size_t n : {chunk - 2 * bs, chunk - 2 * bs + 1, chunk - bs, chunk - bs + 1, chunk,
                                    chunk + 1, 2 * chunk + bs - 1, 3 * chunk + 7})
            expect_round_trip(dir, *desc, test::random_bytes(rng, n));
    }
}

TEST(FileStream, ChainingInPiecesEqualsOneCall)
{
    std::mt19937 rng(SEED + 2);
    const CipherPtr desc = test::derive(test::random_bytes(rng, 20));
    const std::size_t bs = block_size(*desc);
    const Bytes plain = test::random_bytes(rng, 10 * bs);
    std::vector<std::uint32_t> start(static_cast<std::size_t>(desc->words));
    for (auto& w : start)
        w = rng();

    Bytes whole = plain;
    std::vector<std::uint32_t> chain = start;
    encrypt_blocks(reference_coder(*desc), whole.data(), 10, chain.data());
    EXPECT_EQ(chain, block_words(whole, 9, desc->words));

    Bytes pieces = plain;
    chain = start;
    encrypt_blocks(reference_coder(*desc), pieces.data(), 3, chain.data());
    encrypt_blocks(reference_coder(*desc), pieces.data() + 3 * bs, 7, chain.data());
    EXPECT_TRUE(pieces == whole);

    Bytes back(plain.size());
    chain = start;
    decrypt_blocks(reference_coder(*desc), whole.data(), back.data(), 4, chain.data());
    decrypt_blocks(reference_coder(*desc), whole.data() + 4 * bs, back.data() + 4 * bs, 6, chain.data());
    EXPECT_TRUE(back == plain);
    EXPECT_EQ(chain, block_words(whole, 9, desc->words));
}

TEST(FileStream, EngineFilesEqualTheReferenceFiles)
{
    // Encryption through the engine writes the reference's bytes (both at
    // one time, so with the same random words), and every
    // decryption path of this machine reads the reference's files back. The
    // lengths cross vector groups and the chunk boundary.
    test::TempDir dir;
    std::mt19937 rng(SEED + 6);
    SCOPED_TRACE("seed " + std::to_string(SEED + 6));
    for (const Bytes& key : covering_keys()) {
        const CipherPtr desc = test::derive(key);
        const std::size_t bs = block_size(*desc);
        const std::size_t chunk = (65536 + bs - 1) / bs * bs;
        SCOPED_TRACE("words " + std::to_string(desc->words) + ", passes " + std::to_string(desc->passes));
        // An engine for every decryption path, and one for every encryption path.
        std::vector<BlockEnginePtr> engines, encrypters;
        for (const DecryptPath path : ALL_DECRYPT_PATHS)
            if (path_available(path))
                engines.emplace_back(create_block_engine(*desc, {EncryptPath::INTERPRETER, path}));
        for (const EncryptPath path : ALL_ENCRYPT_PATHS)
            if (path_available(path))
                encrypters.emplace_back(create_block_engine(*desc, {path, DecryptPath::INTERPRETER}));
        for (const BlockEnginePtr& engine : engines)
            ASSERT_TRUE(engine);
        for (const BlockEnginePtr& engine : encrypters)
            ASSERT_TRUE(engine);
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, bs - 1, bs, bs + 1, 3 * bs + 1, 45 * bs + 2,
                                    chunk + bs + 1}) {
            SCOPED_TRACE("N = " + std::to_string(n));
            const Bytes plain = test::random_bytes(rng, n);
            const StreamRun reference = encrypt(dir, reference_coder(*desc), plain);
            ASSERT_EQ(reference.result, FILE_DONE);
            for (const BlockEnginePtr& engine : encrypters) {
                const StreamRun fast = encrypt(dir, engine_coder(*desc, *engine), plain);
                ASSERT_EQ(fast.result, FILE_DONE);
                EXPECT_TRUE(fast.out == reference.out)
                    << "the engine encrypted to other bytes on " << path_name(engine_paths(*engine).encrypt);
            }
            for (const BlockEnginePtr& engine : engines) {
                const StreamRun opened = decrypt(dir, engine_coder(*desc, *engine), reference.out);
                EXPECT_EQ(opened.result, FILE_DONE);
                EXPECT_EQ(opened.printed, "");
                EXPECT_TRUE(opened.out == plain)
                    << "the engine decrypted to other bytes on " << path_name(engine_paths(*engine).decrypt);
            }
            if (testing::Test::HasFailure())
                return;
        }
    }
}

namespace {

// The threads of this process, from /proc.
std::size_t running_threads()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// The thread count before a stream operation. A thread started and joined
// first lets a runtime that keeps a helper thread once threads exist (a
// sanitizer's) start it, so that it is counted in.
std::size_t threads_before()
{
    std::thread([] {}).join();
    return running_threads();
}

// True when no thread is left beyond `before`. A joined thread can stay
// listed for a moment after the join returns, so the count gets a while to
// come down; a thread that was left running never lets it.
bool no_thread_left(std::size_t before)
{
    for (int i = 0; i < 10000; ++i) {
        if (running_threads() <= before)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

constexpr int THREAD_COUNTS[] = {1, 2, 3, 8};

}  // namespace

TEST(FileStream, ThreadedStreamsEqualOneThread)
{
    // Pieces of three blocks, so that files of a few blocks cross every
    // split: every data length from none to nine pieces and one block, with
    // and without a partial piece, and one file of many pieces. Encryption
    // on threads must give the reference's file on one thread, byte for byte
    // (both at the same time); decryption on threads the plaintext, through
    // the engine and through the reference evaluator.
    test::TempDir dir;
    std::mt19937 rng(SEED + 12);
    const std::size_t before = threads_before();
    for (const Bytes& key : {covering_keys()[0], covering_keys()[1], test::random_bytes(rng, 30)}) {
        const CipherPtr desc = test::derive(key);
        const BlockEnginePtr engine(create_block_engine(*desc));
        ASSERT_TRUE(engine);
        const BlockCoder fast = engine_coder(*desc, *engine);
        const std::size_t bs = block_size(*desc);
        const std::size_t piece = 3 * bs;
        SCOPED_TRACE("words " + std::to_string(desc->words));
        std::vector<std::size_t> lengths;
        for (std::size_t blocks = 0; blocks <= 28; ++blocks)
            for (const std::size_t n : {blocks * bs, blocks * bs + 1, blocks * bs + bs - 1})
                lengths.push_back(n);
        lengths.push_back(500 * piece + 7);
        for (const std::size_t n : lengths) {
            SCOPED_TRACE("N = " + std::to_string(n));
            const Bytes plain = test::random_bytes(rng, n);
            const Bytes sealed = encrypt(dir, reference_coder(*desc), plain).out;
            // The fixed counts, and the most that the measured default may take.
            for (const FileThreads threads : {FileThreads{1, piece}, FileThreads{2, piece}, FileThreads{3, piece},
                                              FileThreads{8, piece}, FileThreads{8, piece, false}}) {
                SCOPED_TRACE("threads " + std::to_string(threads.count) + (threads.fixed ? "" : ", measured"));
                const StreamRun encrypted = run_op(dir, plain, [&](std::FILE* in, std::FILE* out) {
                    return encrypt_file(fast, in, out, FIXED_WORDS, nullptr, threads);
                });
                ASSERT_EQ(encrypted.result, FILE_DONE);
                EXPECT_TRUE(encrypted.out == sealed) << "the file differs from the one of one thread";
                for (const BlockCoder& coder : {fast, reference_coder(*desc)}) {
                    const StreamRun opened = run_op(dir, sealed, [&](std::FILE* in, std::FILE* out) {
                        return decrypt_file(coder, in, out, nullptr, threads);
                    });
                    EXPECT_EQ(opened.result, FILE_DONE);
                    EXPECT_EQ(opened.printed, "");
                    EXPECT_TRUE(opened.out == plain) << (coder.ops == fast.ops ? "engine" : "reference");
                }
                // Into a stream without a descriptor, which the ordered
                // writer feeds.
                test::MemoryWriter writer;
                ASSERT_TRUE(writer.stream());
                test::write_file(dir.file("in"), sealed);
                std::FILE* in = std::fopen(dir.file("in").c_str(), "rb");
                ASSERT_TRUE(in);
                const FileResult streamed = decrypt_file(fast, in, writer.stream(), nullptr, threads);
                std::fclose(in);
                EXPECT_EQ(streamed, FILE_DONE);
                EXPECT_TRUE(writer.take() == plain) << "through the ordered writer";
                EXPECT_TRUE(no_thread_left(before)) << "a thread was left running";
                if (testing::Test::HasFailure())
                    return;
            }
        }
    }
}

// The header's words and the start of the partial block are the caller's
// random words, as they come; other words give another file that decrypts
// the same.
TEST(FileStream, RandomWordsAreTheCallersWords)
{
    test::TempDir dir;
    std::mt19937 rng(SEED + 3);
    const CipherPtr desc = test::derive(test::random_bytes(rng, 33));
    const std::size_t bs = block_size(*desc);
    const int words = desc->words;
    const StartWords other = test::seeded_start_words(SEED + 4);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, bs, bs + 1, 2 * bs + bs / 2}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        const Bytes plain = test::random_bytes(rng, n);
        const StreamRun first = encrypt(dir, reference_coder(*desc), plain);
        const StreamRun second = encrypt(dir, reference_coder(*desc), plain);
        const StreamRun changed = encrypt(dir, reference_coder(*desc), plain, other);
        EXPECT_TRUE(first.out == second.out) << "the same words give another file";
        EXPECT_FALSE(first.out == changed.out) << "the words do not reach the file";
        EXPECT_TRUE(decode_layout(*desc, changed.out).plain == plain);

        const test::Layout layout = decode_layout(*desc, first.out);
        for (int j = 0; j + 1 < words; ++j)
            EXPECT_EQ(layout.H[static_cast<std::size_t>(j)], FIXED_WORDS.header[j]) << "H word " << j;
        const std::size_t t = n % bs;
        if (t != 0) {
            Bytes q(bs);
            for (int j = 0; j < words; ++j)
                put_word(q, 4 * static_cast<std::size_t>(j), FIXED_WORDS.filler[j]);
            ASSERT_EQ(layout.partial_block.size(), bs);
            EXPECT_TRUE(std::equal(q.begin(), q.end() - static_cast<std::ptrdiff_t>(t), layout.partial_block.begin()))
                << "the random start of the partial block";
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(t),
                                   layout.partial_block.end() - static_cast<std::ptrdiff_t>(t)))
                << "the partial piece sits at the end of the first data block";
        }
    }
}

TEST(FileStream, SizeRuleRefusalsWriteNothing)
{
    test::TempDir dir;
    std::mt19937 rng(SEED + 4);
    const CipherPtr desc = test::derive(test::random_bytes(rng, 17));
    const std::size_t bs = block_size(*desc);
    const StreamRun sealed = encrypt(dir, reference_coder(*desc), test::random_bytes(rng, 2 * bs + 3));
    ASSERT_EQ(sealed.out.size(), 4 * bs);
    const Bytes& good = sealed.out;

    // A header that names n bytes, followed by data_blocks blocks of noise.
    const auto crafted = [&](std::uint32_t n, std::size_t data_blocks) {
        std::vector<std::uint32_t> H(static_cast<std::size_t>(desc->words));
        for (auto& w : H)
            w = rng();
        H.back() = n;
        E(*desc, H.data());
        Bytes file(bs);
        for (std::size_t j = 0; j < H.size(); ++j)
            put_word(file, 4 * j, H[j]);
        const Bytes noise = test::random_bytes(rng, data_blocks * bs);
        file.insert(file.end(), noise.begin(), noise.end());
        return file;
    };
    const auto n32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };

    constexpr long long REFUSED = -1;
    struct RuleCase {
        std::string name;
        Bytes file;
        long long written;  // bytes that decrypt_file writes, or REFUSED
    };
    const RuleCase cases[] = {
        {"empty file", {}, REFUSED},
        {"shorter than a block", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(bs - 1)), REFUSED},
        {"one byte more", [&] { Bytes b = good; b.push_back(7); return b; }(), REFUSED},
        {"one byte less", Bytes(good.begin(), good.end() - 1), REFUSED},
        {"one block whose size word is not 0", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(bs)),
         REFUSED},
        {"last block removed", Bytes(good.begin(), good.end() - static_cast<std::ptrdiff_t>(bs)), REFUSED},
        {"a block appended",
         [&] {
             Bytes b = good;
             b.insert(b.end(), good.end() - static_cast<std::ptrdiff_t>(bs), good.end());
             return b;
         }(),
         REFUSED},
        {"the file as written", good, static_cast<long long>(2 * bs + 3)},
        {"header only, N = 0", crafted(0, 0), 0},
        {"header only, N = 1", crafted(1, 0), REFUSED},
        {"header only, N = 2^32 - 1", crafted(0xFFFFFFFFu, 0), REFUSED},
        {"one data block, N = 0", crafted(0, 1), REFUSED},
        {"one data block, N = 1", crafted(1, 1), 1},
        {"one data block, N = BS", crafted(n32(bs), 1), static_cast<long long>(bs)},
        {"one data block, N = BS + 1", crafted(n32(bs + 1), 1), REFUSED},
        {"three data blocks, N = 2 BS", crafted(n32(2 * bs), 3), REFUSED},
        {"three data blocks, N = 2 BS + 1", crafted(n32(2 * bs + 1), 3), static_cast<long long>(2 * bs + 1)},
        {"three data blocks, N = 3 BS", crafted(n32(3 * bs), 3), static_cast<long long>(3 * bs)},
        {"three data blocks, N = 3 BS + 1", crafted(n32(3 * bs + 1), 3), REFUSED},
    };
    // The header check decrypts one block: the engine must refuse alike.
    const BlockEnginePtr engine(create_block_engine(*desc));
    ASSERT_TRUE(engine);
    const struct {
        const char* name;
        BlockCoder coder;
    } coders[] = {{", reference", reference_coder(*desc)}, {", engine", engine_coder(*desc, *engine)}};
    for (const auto& [coder_name, coder] : coders) {
        for (const RuleCase& c : cases) {
            SCOPED_TRACE(c.name + coder_name);
            const StreamRun checked = check(dir, coder, c.file);
            const StreamRun opened = decrypt(dir, coder, c.file);
            EXPECT_EQ(opened.result, c.written == REFUSED ? FILE_REFUSED : FILE_DONE);
            if (c.written == REFUSED) {
                EXPECT_EQ(checked.result, FILE_REFUSED);
                EXPECT_EQ(checked.printed, "Decrypt error\n");
                EXPECT_EQ(opened.printed, "Decrypt error\n");
                EXPECT_TRUE(opened.out.empty()) << "a refused file wrote " << opened.out.size() << " bytes";
            } else {
                EXPECT_EQ(checked.result, FILE_DONE);
                EXPECT_EQ(checked.in_position, 0) << "the check leaves the input at its start";
                EXPECT_EQ(checked.printed, "");
                EXPECT_EQ(opened.printed, "");
                EXPECT_EQ(static_cast<long long>(opened.out.size()), c.written);
            }
        }
    }
}

TEST(FileStream, LengthsAreMeasuredIn64Bits)
{
    test::TempDir dir;
    const Bytes key = test::find_key(SEED + 5, 5000, [](const CipherDesc& d) { return d.words == 8; });
    ASSERT_FALSE(key.empty());
    const CipherPtr desc = test::derive(key);
    const std::uint64_t bs = block_size(*desc);
    const std::uint64_t four_gib = std::uint64_t{1} << 32;

    // Sparse files: only their length is ever looked at.
    const auto sparse = [&](const std::string& name, const Bytes& start, std::uint64_t length) {
        test::write_file(dir.file(name), start);
        EXPECT_EQ(truncate(dir.file(name).c_str(), static_cast<off_t>(length)), 0);
        return dir.file(name);
    };
    const auto check_plain = [](std::FILE* in, std::FILE*) { return check_plain_file(in); };
    const auto encrypt_op = [&](std::FILE* in, std::FILE* out) { return encrypt_file(reference_coder(*desc), in, out, FIXED_WORDS); };

    const std::string largest = sparse("largest", {}, four_gib - 1);
    EXPECT_EQ(run_on_file(dir, largest, check_plain).result, FILE_DONE);
    const std::string too_large = sparse("too_large", {}, four_gib);
    EXPECT_EQ(run_on_file(dir, too_large, check_plain).result, FILE_TOO_LARGE);
    const StreamRun refused = run_on_file(dir, too_large, encrypt_op);
    EXPECT_EQ(refused.result, FILE_TOO_LARGE);
    EXPECT_TRUE(refused.out.empty());
    EXPECT_EQ(refused.printed, "");

    // Headers that would pass if the length wrapped to 32 bits: 2^32 is a
    // multiple of this block size.
    for (const std::uint64_t n : {std::uint64_t{0}, bs}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        const StreamRun sealed = encrypt(dir, reference_coder(*desc), Bytes(static_cast<std::size_t>(n), 0x5A));
        const std::string wrapped = sparse("wrapped", sealed.out, four_gib + sealed.out.size());
        const StreamRun checked = run_on_file(dir, wrapped, [&](std::FILE* in, std::FILE*) {
            return check_encrypted_file(reference_coder(*desc), in);
        });
        EXPECT_EQ(checked.result, FILE_REFUSED);
        const StreamRun opened = run_on_file(dir, wrapped, [&](std::FILE* in, std::FILE* out) {
            return decrypt_file(reference_coder(*desc), in, out);
        });
        EXPECT_EQ(opened.result, FILE_REFUSED);
        EXPECT_EQ(opened.printed, "Decrypt error\n");
        EXPECT_TRUE(opened.out.empty());
    }
}

namespace {

// Streams whose reads, seeks and writes fail on demand.
struct FakeInput {
    Bytes data;
    std::uint64_t length;       // what seeking to the end reports
    bool seekable = true;       // false: like a pipe
    bool error_at_end = false;  // a read past the data fails rather than ending
    std::uint64_t pos = 0;
};

struct FakeOutput {
    std::size_t capacity;  // writes beyond this many bytes fail
    Bytes written;
};

std::FILE* open_fake(FakeInput& input)
{
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buf, std::size_t size) -> ssize_t {
        auto& f = *static_cast<FakeInput*>(cookie);
        if (f.pos >= f.data.size())
            return f.error_at_end ? -1 : 0;
        const std::size_t n = std::min<std::size_t>(size, f.data.size() - static_cast<std::size_t>(f.pos));
        std::copy_n(f.data.begin() + static_cast<std::ptrdiff_t>(f.pos), n, buf);
        f.pos += n;
        return static_cast<ssize_t>(n);
    };
    io.seek = [](void* cookie, off64_t* offset, int whence) -> int {
        auto& f = *static_cast<FakeInput*>(cookie);
        if (!f.seekable) {
            errno = ESPIPE;
            return -1;
        }
        const std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f.pos : f.length;
        f.pos = base + static_cast<std::uint64_t>(*offset);
        *offset = static_cast<off64_t>(f.pos);
        return 0;
    };
    return fopencookie(&input, "rb", io);
}

std::FILE* open_fake(FakeOutput& output)
{
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* buf, std::size_t size) -> ssize_t {
        auto& f = *static_cast<FakeOutput*>(cookie);
        if (f.written.size() + size > f.capacity)
            return 0;
        f.written.insert(f.written.end(), buf, buf + size);
        return static_cast<ssize_t>(size);
    };
    std::FILE* stream = fopencookie(&output, "wb", io);
    std::setvbuf(stream, nullptr, _IONBF, 0);  // every write reaches the fake at once
    return stream;
}

}  // namespace

TEST(FileStream, ShortReadsFailedSeeksAndFailedWritesAreReported)
{
    test::TempDir dir;
    std::mt19937 rng(SEED + 6);
    const CipherPtr desc = test::derive(test::random_bytes(rng, 9));
    const std::size_t bs = block_size(*desc);
    const Bytes plain = test::random_bytes(rng, 150000 + 5);
    const Bytes sealed = encrypt(dir, reference_coder(*desc), plain).out;
    const std::size_t unlimited = ~std::size_t{0};

    enum Op { ENCRYPT, DECRYPT, CHECK_PLAIN, CHECK_ENCRYPTED };
    struct FailCase {
        const char* name;
        Op op;
        FakeInput in;
        std::size_t capacity;
        FileResult want;
    };
    const auto shrunk = [](const Bytes& b, std::size_t keep) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(keep)); };
    FailCase cases[] = {
        {"plaintext shrank before its partial piece", ENCRYPT, {{}, plain.size()}, unlimited, FILE_READ_FAILED},
        {"plaintext shrank in its last chunk", ENCRYPT, {shrunk(plain, plain.size() - 1), plain.size()}, unlimited, FILE_READ_FAILED},
        {"plaintext read fails", ENCRYPT, {shrunk(plain, 70000), plain.size(), true, true}, unlimited, FILE_READ_FAILED},
        {"plaintext without a length", ENCRYPT, {plain, plain.size(), false}, unlimited, FILE_READ_FAILED},
        {"plaintext check without a length", CHECK_PLAIN, {plain, plain.size(), false}, unlimited, FILE_READ_FAILED},
        {"output full from the start", ENCRYPT, {plain, plain.size()}, 0, FILE_WRITE_FAILED},
        {"output full after the first chunk", ENCRYPT, {plain, plain.size()}, 70000, FILE_WRITE_FAILED},
        {"encrypted header cannot be read", DECRYPT, {{}, sealed.size()}, unlimited, FILE_READ_FAILED},
        {"encrypted file shrank", DECRYPT, {shrunk(sealed, sealed.size() - bs), sealed.size()}, unlimited, FILE_READ_FAILED},
        {"encrypted read fails", DECRYPT, {shrunk(sealed, 3 * bs), sealed.size(), true, true}, unlimited, FILE_READ_FAILED},
        // A stream is decrypted as it comes; the size rule is checked at its
        // end, and what was written before stays written.
        {"encrypted stream", DECRYPT, {sealed, sealed.size(), false}, plain.size(), FILE_DONE},
        {"empty encrypted stream", DECRYPT, {{}, 0, false}, unlimited, FILE_REFUSED},
        {"encrypted stream cut inside its header", DECRYPT, {shrunk(sealed, bs - 1), 0, false}, unlimited, FILE_REFUSED},
        {"encrypted stream cut by a block", DECRYPT, {shrunk(sealed, sealed.size() - bs), 0, false}, unlimited, FILE_REFUSED},
        {"encrypted stream cut inside a block", DECRYPT, {shrunk(sealed, sealed.size() - 1), 0, false}, unlimited, FILE_REFUSED},
        {"encrypted stream a block too long", DECRYPT,
         {[&] { Bytes b = sealed; b.insert(b.end(), sealed.end() - static_cast<std::ptrdiff_t>(bs), sealed.end()); return b; }(), 0, false},
         unlimited, FILE_REFUSED},
        {"encrypted stream a byte too long", DECRYPT, {[&] { Bytes b = sealed; b.push_back(7); return b; }(), 0, false},
         unlimited, FILE_REFUSED},
        {"encrypted stream read fails", DECRYPT, {shrunk(sealed, 3 * bs), 0, false, true}, unlimited, FILE_READ_FAILED},
        {"encrypted stream, output full", DECRYPT, {sealed, 0, false}, 1000, FILE_WRITE_FAILED},
        {"encrypted check without a length", CHECK_ENCRYPTED, {sealed, sealed.size(), false}, unlimited, FILE_READ_FAILED},
        {"encrypted check, header cannot be read", CHECK_ENCRYPTED, {{}, sealed.size()}, unlimited, FILE_READ_FAILED},
        // One more read after the last block must find the end.
        {"plaintext grew after it was measured", ENCRYPT, {plain, plain.size() - 1}, unlimited, FILE_READ_FAILED},
        {"plaintext measured empty but holding data", ENCRYPT, {plain, 0}, unlimited, FILE_READ_FAILED},
        {"plaintext read fails at its end", ENCRYPT, {plain, plain.size(), true, true}, unlimited, FILE_READ_FAILED},
        {"encrypted file grew after it was measured", DECRYPT,
         {[&] { Bytes b = sealed; b.insert(b.end(), bs, 0); return b; }(), sealed.size()}, unlimited, FILE_READ_FAILED},
        {"encrypted read fails at its end", DECRYPT, {sealed, sealed.size(), true, true}, unlimited, FILE_READ_FAILED},
        {"plaintext output full", DECRYPT, {sealed, sealed.size()}, 1000, FILE_WRITE_FAILED},
        {"plaintext output full at the end", DECRYPT, {sealed, sealed.size()}, plain.size() - 1, FILE_WRITE_FAILED},
        {"everything fits", ENCRYPT, {plain, plain.size()}, sealed.size(), FILE_DONE},
        {"everything fits", DECRYPT, {sealed, sealed.size()}, plain.size(), FILE_DONE},
    };
    // Each case on one thread, and with threads running: pieces of 5000
    // bytes, so that the failures fall in the middle of the ring.
    const std::size_t before = threads_before();
    for (const int count : {1, 3}) {
        SCOPED_TRACE("threads " + std::to_string(count));
        const FileThreads threads{count, 5000};
        for (FailCase c : cases) {
            SCOPED_TRACE(c.name);
            FakeOutput output{c.capacity, {}};
            std::FILE* in = open_fake(c.in);
            std::FILE* out = open_fake(output);
            const auto [result, printed] = run_captured(dir, in, out, [&](std::FILE* i, std::FILE* o) {
                switch (c.op) {
                case ENCRYPT: return encrypt_file(reference_coder(*desc), i, o, FIXED_WORDS, nullptr, threads);
                case DECRYPT: return decrypt_file(reference_coder(*desc), i, o, nullptr, threads);
                case CHECK_PLAIN: return check_plain_file(i);
                default: return check_encrypted_file(reference_coder(*desc), i);
                }
            });
            EXPECT_EQ(result, c.want);
            EXPECT_EQ(printed, c.want == FILE_REFUSED ? "Decrypt error\n" : "") << "only a size-rule refusal prints";
            if (c.want == FILE_DONE) {
                const Bytes got = c.op == ENCRYPT ? decode_layout(*desc, output.written).plain : output.written;
                EXPECT_TRUE(got == plain);
            } else if (c.op == DECRYPT) {
                EXPECT_TRUE(std::equal(output.written.begin(), output.written.end(), plain.begin()))
                    << "what was written before the failure is not the start of the plaintext";
            }
            EXPECT_TRUE(no_thread_left(before)) << "a thread was left running";
            std::fclose(in);
            std::fclose(out);
        }
    }
}

namespace {

// What the positioned reads and writes of one run meet: the call of the kind
// that it changes (writes for a failing write, else reads), counted from 0,
// at which the disturbance comes, and what it does.
struct Disturbance {
    enum What { WRITE_FAILS, READ_FAILS, INPUT_SHRINKS, INPUT_GROWS } what;
    long at;
    std::string input;     // the input's path, for the changes of its length
    std::uint64_t length;  // the input's length, before any change
    std::atomic<long> reads{0}, writes{0};
    std::atomic<bool> met{false};  // the call at `at` came and was changed
};

bool disturb(void* context, bool writing, std::uint64_t offset)
{
    auto& d = *static_cast<Disturbance*>(context);
    const long call = (writing ? d.writes : d.reads).fetch_add(1);
    if (writing != (d.what == Disturbance::WRITE_FAILS) || call != d.at)
        return true;
    switch (d.what) {
    case Disturbance::WRITE_FAILS:
    case Disturbance::READ_FAILS:
        d.met = true;
        return false;
    case Disturbance::INPUT_SHRINKS:
        // Cut where this read starts; the look for the end after the last
        // piece finds the end whatever comes before it.
        d.met = offset < d.length;
        return truncate(d.input.c_str(), static_cast<off_t>(offset)) == 0;
    case Disturbance::INPUT_GROWS: {
        d.met = true;
        const int fd = open(d.input.c_str(), O_WRONLY | O_APPEND);
        const bool grown = fd >= 0 && write(fd, "grown", 5) == 5;
        if (fd >= 0)
            close(fd);
        return grown;
    }
    }
    return true;
}

struct HookSet {
    explicit HookSet(Disturbance& d) { set_positioned_io_hook(disturb, &d); }
    ~HookSet() { set_positioned_io_hook(nullptr, nullptr); }
};

}  // namespace

TEST(FileStream, WorkersBetweenFilesReportEveryFailure)
{
    // Decryption between two regular files, where each worker reads its own
    // pieces at their offsets and the caller writes them at theirs: a
    // failing write (a full disk), a failing read, an input cut or
    // lengthened, at each read and write of the run in turn, on each thread
    // count, one among them. Pieces of three blocks after a
    // partial block, so that the first piece drops the random start.
    test::TempDir dir;
    std::mt19937 rng(SEED + 14);
    const CipherPtr desc = test::derive(test::random_bytes(rng, 21));
    const std::size_t bs = block_size(*desc);
    const Bytes plain = test::random_bytes(rng, 11 * 3 * bs + 5);
    const Bytes sealed = encrypt(dir, reference_coder(*desc), plain).out;
    const long pieces = static_cast<long>((sealed.size() - bs + 3 * bs - 1) / (3 * bs));
    const std::size_t before = threads_before();
    struct Case {
        Disturbance::What what;
        FileResult want;
    };
    const Case cases[] = {
        {Disturbance::WRITE_FAILS, FILE_WRITE_FAILED},
        {Disturbance::READ_FAILS, FILE_READ_FAILED},
        {Disturbance::INPUT_SHRINKS, FILE_READ_FAILED},
        {Disturbance::INPUT_GROWS, FILE_READ_FAILED},
    };
    for (const int count : {1, 2, 3, 8}) {
        const FileThreads threads{count, 3 * bs};
        for (const Case& c : cases) {
            SCOPED_TRACE("threads " + std::to_string(count) + ", disturbance " + std::to_string(c.what));
            long met = 0;
            for (long at = 0;; ++at) {
                SCOPED_TRACE("at call " + std::to_string(at));
                Disturbance d{c.what, at, dir.file("in"), sealed.size()};
                StreamRun r;
                {
                    const HookSet hook(d);
                    r = run_op(dir, sealed, [&](std::FILE* in, std::FILE* out) {
                        return decrypt_file(reference_coder(*desc), in, out, nullptr, threads);
                    });
                }
                EXPECT_TRUE(no_thread_left(before)) << "a thread was left running";
                EXPECT_EQ(r.printed, "");
                if ((c.what == Disturbance::WRITE_FAILS ? d.writes : d.reads).load() <= at) {
                    // The run ended before that call: every piece was read
                    // and written at its offset, and the end looked for once.
                    EXPECT_EQ(r.result, FILE_DONE);
                    EXPECT_TRUE(r.out == plain);
                    EXPECT_EQ(d.reads.load(), pieces + 1);
                    EXPECT_EQ(d.writes.load(), pieces);
                    break;
                }
                met += d.met ? 1 : 0;
                EXPECT_EQ(r.result, d.met ? c.want : FILE_DONE);
                EXPECT_TRUE(d.met || (c.what == Disturbance::INPUT_SHRINKS && at == pieces))
                    << "only the cut at the end changes nothing";
                if (r.result == FILE_DONE) {
                    EXPECT_TRUE(r.out == plain);
                }
                if (testing::Test::HasFailure())
                    return;
            }
            // Each read of a piece, the look for the end, each write.
            EXPECT_EQ(met, c.what == Disturbance::INPUT_SHRINKS || c.what == Disturbance::WRITE_FAILS ? pieces : pieces + 1);
        }
    }
}

TEST(FileStream, OutOfMemoryReadsAndWritesNothing)
{
    test::TempDir dir;
    std::mt19937 rng(SEED + 7);
    const CipherPtr desc = test::derive(test::random_bytes(rng, 12));
    const Bytes plain = test::random_bytes(rng, 3000);
    const Bytes sealed = encrypt(dir, reference_coder(*desc), plain).out;
    struct AllowAllocation {
        ~AllowAllocation() { fail_allocation_after(-1); }
    } allow;

    struct OpCase {
        const char* name;
        StreamOp op;
        const Bytes& input;
        const Bytes& output;
        int like;  // the one-thread case whose memory it needs, or -1 for one
    };
    // On threads the pieces of 500 bytes come on top of the chunks.
    const FileThreads threads{4, 500};
    // One decrypting thread beside the caller's writes, between the files.
    const FileThreads one_beside{1, 500};
    const OpCase ops[] = {
        {"encrypt_file", [&](std::FILE* in, std::FILE* out) { return encrypt_file(reference_coder(*desc), in, out, FIXED_WORDS); }, plain, sealed, -1},
        {"decrypt_file", [&](std::FILE* in, std::FILE* out) { return decrypt_file(reference_coder(*desc), in, out); }, sealed, plain, -1},
        {"encrypt_file on threads",
         [&](std::FILE* in, std::FILE* out) { return encrypt_file(reference_coder(*desc), in, out, FIXED_WORDS, nullptr, threads); }, plain,
         sealed, 0},
        {"decrypt_file on threads",
         [&](std::FILE* in, std::FILE* out) { return decrypt_file(reference_coder(*desc), in, out, nullptr, threads); }, sealed,
         plain, 1},
        {"decrypt_file on one thread beside the writes",
         [&](std::FILE* in, std::FILE* out) { return decrypt_file(reference_coder(*desc), in, out, nullptr, one_beside); }, sealed,
         plain, 1},
    };
    // Each allocation in turn fails, and every one after it. Threads never
    // make a run fail that one thread can do: the runs on threads need no
    // allocation more than those on one thread, and where the memory for
    // some of their pieces or workers is refused they go on with fewer.
    long needed[2] = {-1, -1};  // the allocations that the one-thread runs need
    for (std::size_t op = 0; op < std::size(ops); ++op) {
        const OpCase& c = ops[op];
        SCOPED_TRACE(c.name);
        long finished = -1;
        for (long fail_at = 0; fail_at < 40; ++fail_at) {
            SCOPED_TRACE("allocation " + std::to_string(fail_at) + " fails");
            fail_allocation_after(fail_at);
            const StreamRun r = run_op(dir, c.input, c.op);
            fail_allocation_after(-1);
            if (r.result == FILE_DONE) {
                if (finished < 0)
                    finished = fail_at;
                EXPECT_TRUE(r.out == c.output);
                continue;
            }
            EXPECT_LT(finished, 0) << "a run failed with more memory than one that succeeded";
            EXPECT_EQ(r.result, FILE_OUT_OF_MEMORY);
            EXPECT_TRUE(r.out.empty());
            EXPECT_EQ(r.printed, "");
            EXPECT_EQ(r.in_position, 0) << "nothing is read";
        }
        EXPECT_GT(finished, 0);
        if (c.like < 0)
            needed[op] = finished;
        else
            EXPECT_EQ(finished, needed[c.like]) << "the run on threads needs more memory than one thread";
    }
}
