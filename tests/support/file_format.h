// The encrypted-file format read by its layout alone, independently of the
// file streams: the header decrypted with D, N from its last word, the size
// rule, and the chain undone block by block. Words are spelt out here as
// little-endian bytes rather than taken from the core.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "core/cipher_desc.h"
#include "core/file_stream.h"

namespace test {

using Bytes = std::vector<unsigned char>;

// Word `offset / 4` of the bytes, and back; the words of block `block`.
std::uint32_t word_at(const Bytes& b, std::size_t offset);
void put_word(Bytes& b, std::size_t offset, std::uint32_t w);
std::vector<std::uint32_t> block_words(const Bytes& file, std::size_t block, int words);

struct Layout {
    std::vector<std::uint32_t> H;  // the plain header
    std::uint32_t n = 0;           // the plaintext size from its last word
    Bytes partial_block;           // the first data block decrypted, when there is a partial piece
    Bytes plain;
};

// None when the file is no whole number of blocks, or when the size rule
// refuses it.
std::optional<Layout> read_encrypted(const CipherDesc& desc, const Bytes& file);

// The encrypted header block E(H) of a plain header.
Bytes sealed_header(const CipherDesc& desc, std::vector<std::uint32_t> H);

// Random words for encrypt_file from a seed, so that a test's files are the
// same on every run.
StartWords seeded_start_words(std::uint32_t seed);

// The words that the emitted encoder takes where the system has no random
// source: the C library's generator seeded with the time in seconds xor
// K[0], the header's words first, then the partial block's.
StartWords clock_start_words(const CipherDesc& desc, std::time_t now);

}  // namespace test
