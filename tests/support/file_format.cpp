/*
 * Reads and builds encrypted files from the block transforms alone, as a check on the format.
 * read_encrypted decrypts the header, takes the size from its last word and undoes the chaining;
 * sealed_header goes the other way for a header, and the start-word functions supply repeatable
 * random words.
 */
#include "file_format.h"

#include <cstdlib>
#include <random>

#include "core/block_transform.h"

namespace test {

std::uint32_t word_at(const Bytes& b, std::size_t offset)
{
    return std::uint32_t{b[offset]} | std::uint32_t{b[offset + 1]} << 8 | std::uint32_t{b[offset + 2]} << 16 |
           std::uint32_t{b[offset + 3]} << 24;
}

void put_word(Bytes& b, std::size_t offset, std::uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        b[offset + static_cast<std::size_t>(i)] = static_cast<unsigned char>(w >> (8 * i));
}

// Does no bounds check: the file must hold at least (block + 1) * 4 * words bytes.
std::vector<std::uint32_t> block_words(const Bytes& file, std::size_t block, int words)
{
    std::vector<std::uint32_t> w(static_cast<std::size_t>(words));
    for (std::size_t j = 0; j < w.size(); ++j)
        w[j] = word_at(file, block * 4 * w.size() + 4 * j);
    return w;
}

namespace {

Bytes block_bytes(const std::vector<std::uint32_t>& words)
{
    Bytes b;
    for (const std::uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<unsigned char>(w >> (8 * i)));
    return b;
}

}  // namespace

std::optional<Layout> read_encrypted(const CipherDesc& desc, const Bytes& file)
{
    const std::uint64_t bs = 4 * static_cast<std::uint64_t>(desc.words);
    const std::uint64_t length = file.size();
    if (length < bs || length % bs != 0)
        return std::nullopt;
    Layout layout;
    layout.H = block_words(file, 0, desc.words);
    D(desc, layout.H.data());
    // The rule below reads n + bs <= length < n + 2 * bs. With 16-byte blocks and n = 20, one
    // header and two data blocks make 48 bytes, and 36 <= 48 < 52 holds.
    layout.n = layout.H.back();
    // The size word names exactly as many data blocks as the file holds.
    if (!(layout.n + 2 * bs > length && layout.n + bs <= length))
        return std::nullopt;
    const std::uint64_t t = layout.n % bs;
    // The first data block is chained to the plain header, not to its stored form; each later one
    // is chained to the stored block before it.
    std::vector<std::uint32_t> chain = layout.H;
    for (std::size_t i = 1; i < length / bs; ++i) {
        const std::vector<std::uint32_t> stored = block_words(file, i, desc.words);
        std::vector<std::uint32_t> w = stored;
        D(desc, w.data());
        for (std::size_t j = 0; j < w.size(); ++j)
            w[j] ^= chain[j];
        const Bytes piece = block_bytes(w);
        // The first data block of a file with a partial piece carries it in
        // its last t bytes.
        if (i == 1 && t != 0) {
            // With n = 20 and 16-byte blocks, t is 4: this block gives 4 bytes and the next one
            // 16, which add up to n.
            layout.partial_block = piece;
            layout.plain.insert(layout.plain.end(), piece.end() - static_cast<std::ptrdiff_t>(t), piece.end());
        } else {
            layout.plain.insert(layout.plain.end(), piece.begin(), piece.end());
        }
        chain = stored;
    }
    return layout;
}

Bytes sealed_header(const CipherDesc& desc, std::vector<std::uint32_t> H)
{
    E(desc, H.data());
    return block_bytes(H);
}

StartWords seeded_start_words(std::uint32_t seed)
{
    // The standard fixes the output of mt19937, so a seed gives the same words on every platform.
    std::mt19937 rng(seed);
    StartWords words;
    for (std::uint32_t& w : words.header)
        w = static_cast<std::uint32_t>(rng());
    for (std::uint32_t& w : words.filler)
        w = static_cast<std::uint32_t>(rng());
    return words;
}

StartWords clock_start_words(const CipherDesc& desc, std::time_t now)
{
    // Reseeds the process-wide generator, so the draws below must keep their order and number to
    // match another program that makes the same ones.
    std::srand(static_cast<unsigned>(now) ^ desc.K[0]);
    StartWords words{};
    // Stops before the last header word, which stays zero here: that is the word from which
    // read_encrypted takes the size.
    for (int j = 0; j + 1 < desc.words; ++j)
        words.header[j] = static_cast<std::uint32_t>(std::rand());
    for (int j = 0; j < desc.words; ++j)
        words.filler[j] = static_cast<std::uint32_t>(std::rand());
    return words;
}

}  // namespace test
