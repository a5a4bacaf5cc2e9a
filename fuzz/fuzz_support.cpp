#include "fuzz_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "core/block_transform.h"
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
                if (!path_available(path))
                    continue;
                engines[i].emplace_back(create_block_engine(*desc[i], {EncryptPath::INTERPRETER, path}));
                if (!engines[i].back())
                    fail("an engine of a fixed key cannot be made");
            }
        }
    }
};

std::uint32_t load_word(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void load_block(std::uint32_t* block, const unsigned char* bytes, int words)
{
    for (int j = 0; j < words; ++j)
        block[j] = load_word(bytes + 4 * j);
}

// Appends the block's bytes from byte `from` on.
void append_block(Bytes& out, const std::uint32_t* block, int words, std::size_t from)
{
    for (std::size_t i = from; i < 4 * static_cast<std::size_t>(words); ++i)
        out.push_back(static_cast<unsigned char>(block[i / 4] >> (8 * (i % 4))));
}

// Kept open for the whole run; standard output is a copy of its descriptor.
std::FILE* captured_stdout = nullptr;

const FixedKeys& fixed_keys()
{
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
    choice %= 1 + engines.size();
    return choice == 0 ? reference_coder(*keys.desc[key]) : engine_coder(*keys.desc[key], *engines[choice - 1]);
}

Bytes stretched(Bytes bytes, std::size_t extra)
{
    const std::size_t n = bytes.size();
    bytes.reserve(n + extra);
    for (std::size_t i = 0; i < extra; ++i)
        bytes.push_back(n == 0 ? static_cast<unsigned char>(i) : bytes[i % n]);
    return bytes;
}

std::FILE* open_reader(Bytes& bytes)
{
    static unsigned char nothing;
    std::FILE* stream = fmemopen(bytes.empty() ? &nothing : bytes.data(), bytes.size(), "rb");
    if (!stream)
        fail("fmemopen failed");
    return stream;
}

Writer::Writer()
{
    stream_ = open_memstream(&data_, &size_);
    if (!stream_)
        fail("open_memstream failed");
}

Writer::~Writer()
{
    if (stream_)
        std::fclose(stream_);
    std::free(data_);
}

Bytes Writer::take()
{
    std::fclose(stream_);
    stream_ = nullptr;
    return Bytes(data_, data_ + size_);
}

std::vector<std::uint32_t> load_words(const unsigned char* bytes, int words)
{
    std::vector<std::uint32_t> block(static_cast<std::size_t>(words));
    load_block(block.data(), bytes, words);
    return block;
}

bool reference_decrypt(const CipherDesc& desc, const Bytes& file, Bytes& plain)
{
    const int words = desc.words;
    const std::uint64_t bs = 4 * static_cast<std::uint64_t>(words);
    const std::uint64_t length = file.size();
    if (length < bs || length % bs != 0)
        return false;
    std::uint32_t chain[MAX_WORDS], stored[MAX_WORDS], block[MAX_WORDS];
    load_block(chain, file.data(), words);
    D(desc, chain);
    const std::uint64_t n = chain[words - 1];
    if (!(n + 2 * bs > length && n + bs <= length))
        return false;
    plain.clear();
    plain.reserve(n);
    const std::uint64_t t = n % bs;
    for (std::uint64_t at = bs; at < length; at += bs) {
        load_block(stored, file.data() + at, words);
        std::copy_n(stored, words, block);
        D(desc, block);
        for (int j = 0; j < words; ++j) {
            block[j] ^= chain[j];
            chain[j] = stored[j];
        }
        // The first data block of a file with a partial piece carries it in
        // its last t bytes.
        append_block(plain, block, words, at == bs && t != 0 ? bs - t : 0);
    }
    if (plain.size() != n)
        fail("the reference decryption lost count");
    return true;
}

Bytes sealed_header(const CipherDesc& desc, std::vector<std::uint32_t> H)
{
    E(desc, H.data());
    Bytes out;
    append_block(out, H.data(), desc.words, 0);
    return out;
}

void capture_stdout()
{
    captured_stdout = std::tmpfile();
    if (!captured_stdout || dup2(fileno(captured_stdout), STDOUT_FILENO) < 0)
        fail("cannot capture standard output");
}

void start_printed()
{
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
    for (off_t at = 0; (got = pread(STDOUT_FILENO, buf, sizeof buf, at)) > 0; at += got)
        text.append(buf, static_cast<std::size_t>(got));
    return text;
}

void fail(const char* what)
{
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

}  // namespace fuzz
