// Cipher-block chaining over whole blocks held as little-endian bytes: all the
// block work of the encrypted-file streams. These two functions are the only
// place where file data meets E and D, so a faster block engine replaces
// exactly them and the file layout stays where it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher_desc.h"

// Encrypts `count` blocks in place, in file order: each block becomes
// E(block xor chain), and chain becomes that stored block. chain holds
// desc.words words: H before the first data block of a file, afterwards the
// previous stored block.
void encrypt_blocks(const CipherDesc& desc, unsigned char* blocks, std::size_t count, std::uint32_t* chain);

// Decrypts `count` stored blocks into plain (which must not overlap them):
// plain block i is D(stored block i) xor the stored block before it, chain
// for the first one. chain ends as the last stored block.
void decrypt_blocks(const CipherDesc& desc, const unsigned char* stored, unsigned char* plain, std::size_t count,
                    std::uint32_t* chain);
