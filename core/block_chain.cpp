#include "block_chain.h"

#include <algorithm>

#include "block_transform.h"
#include "byte_order.h"

void encrypt_block(const BlockCoder& coder, std::uint32_t* block)
{
    if (coder.engine)
        engine_encrypt_block(*coder.engine, block);
    else
        E(coder.desc, block);
}

void decrypt_block(const BlockCoder& coder, std::uint32_t* block)
{
    if (coder.engine)
        engine_decrypt_block(*coder.engine, block);
    else
        D(coder.desc, block);
}

void encrypt_blocks(const BlockCoder& coder, unsigned char* blocks, std::size_t count, std::uint32_t* chain)
{
    if (coder.engine) {
        engine_encrypt_blocks(*coder.engine, blocks, count, chain);
        return;
    }
    encrypt_chained(blocks, count, chain, coder.desc.words, [&](std::uint32_t* block) { E(coder.desc, block); });
}

void decrypt_blocks(const BlockCoder& coder, const unsigned char* stored, unsigned char* plain, std::size_t count,
                    std::uint32_t* chain)
{
    if (coder.engine) {
        engine_decrypt_blocks(*coder.engine, stored, plain, count, chain);
        return;
    }
    const int words = coder.desc.words;
    const std::size_t block_size = 4 * static_cast<std::size_t>(words);
    std::uint32_t block[MAX_WORDS];
    std::uint32_t next_chain[MAX_WORDS];
    for (std::size_t i = 0; i < count; ++i) {
        load_block(next_chain, stored + i * block_size, words);
        std::copy_n(next_chain, words, block);
        D(coder.desc, block);
        for (int j = 0; j < words; ++j)
            store32_le(plain + i * block_size + 4 * j, block[j] ^ chain[j]);
        std::copy_n(next_chain, words, chain);
    }
}
