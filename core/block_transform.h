// The block transform: the round function F and the block encryption E and
// decryption D of a description. This is the reference evaluator, a direct
// walk of the description; faster paths are tested against it.
#pragma once

#include <cstdint>

#include "cipher_desc.h"
#include "func_tree.h"

std::uint32_t F(const CipherDesc& desc, std::uint32_t k, std::uint32_t d);
void E(const CipherDesc& desc, std::uint32_t* block);
void D(const CipherDesc& desc, std::uint32_t* block);
