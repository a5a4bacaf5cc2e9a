/*
 * Builds the cipher descriptions and engines of the fixed keys once, and gives the stream fuzzers
 * block coders, input shaping, forged headers and a check by the format alone. The descriptions
 * and engines sit in one static object that the coder lookups share. Output capture works on the
 * process's own standard output: capture_stdout() must come first, then start_printed() and
 * printed() around each run. A failed step ends in fail(), which does not return.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <unistd.h>

#include "engine/block_engine.h"
#include "engine/engine_paths.h"

namespace fuzz {

namespace {

struct FixedKeys {
    CipherPtr desc[KEY_COUNT];
    std::vector<BlockEnginePtr> engines[KEY_COUNT];  // one per decryption path

    FixedKeys()
    {
        // Short keys found by search, each with a shape of its own.
        static const char* const keys[KEY_COUNT] = {
            "",          // words 14, 110 steps, passes 2
            "k1206",     // words 2, 4 steps, passes 4
            "bmjq",      // words 3, 10 steps, passes 2, funcsize 3
            "axwgofvm",  // words 31, 37 steps, passes 8
        };
        for (int i = 0; i < KEY_COUNT; ++i) {
            desc[i].reset(derive_cipher_bytes(reinterpret_cast<const unsigned char*>(keys[i]), std::strlen(keys[i])));
            if (!desc[i])
                fail("the fixed keys cannot be derived");
            for (const DecryptPath path : ALL_DECRYPT_PATHS) {
                // Paths that the machine lacks leave no gap in the list, so the same choice may
                // pick another path on another machine.
                if (!path_available(path))
                    continue;
                engines[i].emplace_back(create_block_engine(*desc[i], {EncryptPath::INTERPRETER, path}));
                if (!engines[i].back())
                    fail("an engine of a fixed key cannot be made");
            }
        }
    }
};

// Kept open for the whole run; standard output is a copy of its descriptor.
std::FILE* captured_stdout = nullptr;

const FixedKeys& fixed_keys()
{
    // Built on the first call and kept until exit, so references into it stay good between runs.
    static const FixedKeys keys;
    return keys;
}

}  // namespace

const CipherDesc& fixed_key(int index)
{
    return *fixed_keys().desc[index];
}

BlockCoder fixed_coder(int key, unsigned choice)
{
    const FixedKeys& keys = fixed_keys();
    const auto& engines = keys.engines[key];
    // With three engines, choice 7 becomes 3 and picks engines[2]; choice 4 becomes 0, the
    // reference evaluator.
    choice %= 1 + engines.size();
    return choice == 0 ? reference_coder(*keys.desc[key]) : engine_coder(*keys.desc[key], *engines[choice - 1]);
}

Bytes stretched(Bytes bytes, std::size_t extra)
{
    // The length before growth is the period: "abc" with extra 4 becomes "abcabca". Empty input
    // has no period and gets counting bytes instead.
    const std::size_t n = bytes.size();
    bytes.reserve(n + extra);
    for (std::size_t i = 0; i < extra; ++i)
        bytes.push_back(n == 0 ? static_cast<unsigned char>(i) : bytes[i % n]);
    return bytes;
}

std::FILE* open_reader(Bytes& bytes)
{
    std::FILE* stream = test::open_reader(bytes);
    if (!stream)
        fail("fmemopen failed");
    return stream;
}

std::FILE* stream_of(const test::MemoryWriter& writer)
{
    if (!writer.stream())
        fail("open_memstream failed");
    return writer.stream();
}

bool reference_decrypt(const CipherDesc& desc, const Bytes& file, Bytes& plain)
{
    const std::optional<test::Layout> layout = test::read_encrypted(desc, file);
    if (!layout)
        return false;
    if (layout->plain.size() != layout->n)
        fail("the reference decryption lost count");
    plain = layout->plain;
    return true;
}

Bytes forge_header(const CipherDesc& desc, Bytes file, int distance)
{
    const std::size_t bs = 4 * static_cast<std::size_t>(desc.words);
    if (file.size() < bs)
        return file;
    std::vector<std::uint32_t> H = test::block_words(file, 0, desc.words);
    // For 8-byte blocks and a 24-byte file, distance -1 gives 15. A sum below zero wraps to a huge
    // size word.
    H.back() = static_cast<std::uint32_t>(static_cast<std::int64_t>(file.size() - bs) + distance);
    const Bytes header = test::sealed_header(desc, H);
    std::copy(header.begin(), header.end(), file.begin());
    return file;
}

void capture_stdout()
{
    captured_stdout = std::tmpfile();
    if (!captured_stdout || dup2(fileno(captured_stdout), STDOUT_FILENO) < 0)
        fail("cannot capture standard output");
}

void start_printed()
{
    // Text still buffered from before must reach the file before the cut, or it would count as
    // this run's. Truncating does not move the offset, hence the seek.
    std::fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
        fail("cannot reset standard output");
}

std::string printed()
{
    std::fflush(stdout);
    std::string text;
    char buf[256];
    ssize_t got;
    // pread leaves the shared file offset alone, so later output still lands at its place.
    for (off_t at = 0; (got = pread(STDOUT_FILENO, buf, sizeof buf, at)) > 0; at += got)
        text.append(buf, static_cast<std::size_t>(got));
    return text;
}

void fail(const char* what)
{
    // Standard error, because standard output may be going to the capture file.
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

}  // namespace fuzz
