// The fast block transform of one cipher: the description compiled once into
// an encryption and a decryption program, run by the fastest path that this
// build and this processor offer. Every path gives exactly E and D of the
// reference evaluator in block_transform.h, which stays the definition.
//
// Everything runs on the caller's thread. The block functions only read the
// engine; none of them allocates or can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/block_chain.h"
#include "core/cipher_desc.h"
#include "engine/compiler/block_program.h"

struct BlockEngine;

// Compiles the description's programs; null when memory runs out (the
// caller prints "Out of memory"). The engine keeps no pointer into desc.
[[nodiscard]] BlockEngine* create_block_engine(const CipherDesc& desc);

// An engine for independent blocks (measurements over sample blocks): the
// fastest paths for them in both directions, its generated lane code made
// without the chain. It runs chains as well, more slowly.
[[nodiscard]] BlockEngine* create_independent_block_engine(const CipherDesc& desc);

// Releases an engine; null is fine.
void free_block_engine(BlockEngine* engine);

struct BlockEngineRelease {
    void operator()(BlockEngine* engine) const { free_block_engine(engine); }
};
using BlockEnginePtr = std::unique_ptr<BlockEngine, BlockEngineRelease>;

// The coder through which the file streams run the engine; desc is the
// description that the engine was made from.
BlockCoder engine_coder(const CipherDesc& desc, const BlockEngine& engine);

// E of one block of `words` host-order words, in place.
void engine_encrypt_block(const BlockEngine& engine, std::uint32_t* block);

// D of one block, in place.
void engine_decrypt_block(const BlockEngine& engine, std::uint32_t* block);

// Cipher-block chaining over count whole blocks held as little-endian bytes,
// as the encrypted-file streams keep them. chain holds `words` words: the
// chaining value before the first block (the plain header block, or the
// previous stored block), and afterwards the last stored block.
//   encryption, in place: block i becomes E(block i ^ stored block i - 1)
//   decryption: plain block i = D(stored block i) ^ stored block i - 1;
//               plain must not overlap stored
// Decryption of one block needs nothing from the decryption of another, so
// it runs over many blocks at once.
void engine_encrypt_blocks(const BlockEngine& engine, unsigned char* blocks, std::size_t count,
                           std::uint32_t* chain);
void engine_decrypt_blocks(const BlockEngine& engine, const unsigned char* stored, unsigned char* plain,
                           std::size_t count, std::uint32_t* chain);

// E (Direction::ENCRYPT) or D (Direction::DECRYPT) of count blocks of
// `words` host-order words each, one after the other in memory, in place:
// blocks that have nothing to do with one another, so nothing is chained and
// the paths that run many blocks at once run them in both directions.
void engine_transform_independent(const BlockEngine& engine, Direction direction, std::uint32_t* blocks,
                                  std::size_t count);
