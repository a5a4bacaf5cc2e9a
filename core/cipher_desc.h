// The cipher that a key file defines: block length, step wiring, passes, the
// round function's tree and the tables P and K, drawn from the key stream in
// one fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "func_tree.h"

inline constexpr int MAX_WORDS = 31;
inline constexpr int MAX_STEPS = 127;
inline constexpr int MAX_PASSES = 8;
inline constexpr int MAX_FUNCSIZE = 31;

struct RoundStep {
    std::int32_t target;  // feeds F and receives the result
    std::int32_t source;  // combined with F's output; never equal to target
    std::int32_t op;      // 1: xor; 0: addition (subtraction when decrypting)
};

struct CipherDesc {
    std::int32_t steps;
    std::int32_t passes;
    std::int32_t words;
    std::int32_t funcsize;
    std::uint32_t P[32];
    std::uint32_t* K;       // passes * steps round keys, in encryption order
    RoundStep* step_list;   // steps entries
    FuncNode* node_list;    // funcsize entries
};

// Derives the cipher from the whole key file; null when memory runs out.
// Leaves the stream open. Where key_bytes is given, it receives the number
// of key bytes read (0 when memory ran out before the key was read).
[[nodiscard]] CipherDesc* derive_cipher(std::FILE* key, std::uint64_t* key_bytes = nullptr);

// The same derivation from a key held in memory.
[[nodiscard]] CipherDesc* derive_cipher_bytes(const unsigned char* key, std::size_t length);

// Releases a description, also one that was only partly built; null is fine.
void free_cipher(CipherDesc* desc);

struct CipherRelease {
    void operator()(CipherDesc* desc) const { free_cipher(desc); }
};
using CipherPtr = std::unique_ptr<CipherDesc, CipherRelease>;
