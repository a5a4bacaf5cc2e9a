// Cipher-block chaining over whole blocks held as little-endian bytes: all the
// block work of the encrypted-file streams, through a block coder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_order.h"
#include "cipher_desc.h"

// The entry points of one implementation of E and D, each given the
// implementation's own context. The block functions change host-order words
// in place; the chained ones work as encrypt_blocks and decrypt_blocks below.
struct BlockCoderOps {
    void (*encrypt_block)(const void* context, std::uint32_t* block);
    void (*decrypt_block)(const void* context, std::uint32_t* block);
    void (*encrypt_blocks)(const void* context, unsigned char* blocks, std::size_t count, std::uint32_t* chain);
    void (*decrypt_blocks)(const void* context, const unsigned char* stored, unsigned char* plain,
                           std::size_t count, std::uint32_t* chain);
};

// The block transform of the file streams: the description, which gives the
// file its block length and its seed, and the implementation that turns the
// blocks. Every implementation gives the blocks of the reference evaluator.
struct BlockCoder {
    const CipherDesc& desc;
    const BlockCoderOps* ops;
    const void* context;
};

// The reference evaluator, E and D of block_transform.h, which define the
// cipher.
BlockCoder reference_coder(const CipherDesc& desc);

// E and D of one block of desc.words host-order words, in place.
void encrypt_block(const BlockCoder& coder, std::uint32_t* block);
void decrypt_block(const BlockCoder& coder, std::uint32_t* block);

// Encrypts `count` blocks in place, in file order: each block becomes
// E(block xor chain), and chain becomes that stored block. chain holds
// desc.words words: H before the first data block of a file, afterwards the
// previous stored block.
void encrypt_blocks(const BlockCoder& coder, unsigned char* blocks, std::size_t count, std::uint32_t* chain);

// Decrypts `count` stored blocks into plain (which must not overlap them):
// plain block i is D(stored block i) xor the stored block before it, chain
// for the first one. chain ends as the last stored block.
void decrypt_blocks(const BlockCoder& coder, const unsigned char* stored, unsigned char* plain, std::size_t count,
                    std::uint32_t* chain);

// Encryption chaining one block at a time, with any transform of one block of
// host-order words in place: each block becomes encrypt(block xor chain), and
// chain follows the stored blocks.
template <typename Encrypt>
void encrypt_chained(unsigned char* blocks, std::size_t count, std::uint32_t* chain, int words, Encrypt encrypt)
{
    const std::size_t block_size = 4 * static_cast<std::size_t>(words);
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* bytes = blocks + i * block_size;
        for (int j = 0; j < words; ++j)
            chain[j] ^= load32_le(bytes + 4 * j);
        encrypt(chain);
        store_block(bytes, chain, words);
    }
}

// Decryption chaining one block at a time, with any transform of one block
// of host-order words in place: plain block i = decrypt(stored block i) xor
// chain, and chain follows the stored blocks. plain must not overlap stored.
template <typename Decrypt>
void decrypt_chained(const unsigned char* stored, unsigned char* plain, std::size_t count, std::uint32_t* chain,
                     int words, Decrypt decrypt)
{
    const std::size_t block_size = 4 * static_cast<std::size_t>(words);
    std::uint32_t block[MAX_WORDS];
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* in = stored + i * block_size;
        load_block(block, in, words);
        decrypt(block);
        for (int j = 0; j < words; ++j) {
            store32_le(plain + i * block_size + 4 * j, block[j] ^ chain[j]);
            chain[j] = load32_le(in + 4 * j);
        }
    }
}
