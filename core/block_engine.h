// The fast block transform of one cipher: the description compiled once into
// an encryption and a decryption program, run by the fastest path that this
// build and this processor offer. Every path gives exactly E and D of the
// reference evaluator in block_transform.h, which stays the definition.
//
// Blocks are `words` 32-bit words in host order. All functions are for one
// thread at a time per engine; none of them allocates or can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cipher_desc.h"

struct BlockEngine;

// Compiles the description's programs; null when memory runs out (the
// caller prints "Out of memory"). The engine keeps no pointer into desc.
BlockEngine* create_block_engine(const CipherDesc& desc);

// Releases an engine; null is fine.
void free_block_engine(BlockEngine* engine);

struct BlockEngineRelease {
    void operator()(BlockEngine* engine) const { free_block_engine(engine); }
};
using BlockEnginePtr = std::unique_ptr<BlockEngine, BlockEngineRelease>;

// E of one block, in place.
void engine_encrypt_block(const BlockEngine& engine, std::uint32_t* block);

// D of one block, in place.
void engine_decrypt_block(const BlockEngine& engine, std::uint32_t* block);

// Cipher-block chaining over count consecutive blocks, with chain standing
// for the block before the first (the chaining value). out is in itself or
// does not overlap it; chain must not overlap out.
//   encryption: out[i] = E(in[i] ^ out[i - 1])
//   decryption: out[i] = D(in[i]) ^ in[i - 1]
// Decryption of one block needs nothing from the decryption of another, so
// it runs over many blocks at once.
void engine_encrypt_chain(const BlockEngine& engine, const std::uint32_t* chain, const std::uint32_t* in,
                          std::uint32_t* out, std::size_t count);
void engine_decrypt_chain(const BlockEngine& engine, const std::uint32_t* chain, const std::uint32_t* in,
                          std::uint32_t* out, std::size_t count);
