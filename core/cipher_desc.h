// The cipher that a key file defines: block length, step wiring, passes, the
// round function's tree and the tables P and K, drawn from the key stream in
// one fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "func_tree.h"
#include "key_stream.h"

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
// Leaves the stream open.
CipherDesc* derive_cipher(std::FILE* key);

// The same derivation from a key held in memory.
CipherDesc* derive_cipher_bytes(const unsigned char* key, std::size_t length);

// Releases a description, also one that was only partly built; null is fine.
void free_cipher(CipherDesc* desc);

// Fills step_list (steps entries over a block of words words) and sets passes.
// Returns 0, or 1 when its counter array cannot be allocated.
int build_schedule(KeyStream& ks, RoundStep* step_list, int steps, int words, int& passes);

// The covering steps' scan for the least mix counter, starting at p: returns
// the first position with the least count and leaves p at the last position
// examined.
int least_counter_scan(const int* mix_count, int words, int& p);

// Fills node_list with a tree that has a d leaf and whose value depends on d.
void build_func_tree(KeyStream& ks, FuncNode* node_list, int funcsize);

// The test by which build_func_tree rejects a tree that ignores d: the tree is
// evaluated with the stand-in table P'[i] = i * 0x9E3779B9 on 64 fixed pairs.
bool func_depends_on_data(const FuncNode* node_list, int funcsize);

struct CipherRelease {
    void operator()(CipherDesc* desc) const { free_cipher(desc); }
};
using CipherPtr = std::unique_ptr<CipherDesc, CipherRelease>;
