// The steps of the derivation inside derive_cipher, for the tests that check
// each on its own.
#pragma once

#include "cipher_desc.h"
#include "key_stream.h"

// Fills step_list (steps entries over a block of words words) and sets passes.
// Returns 0, or 1 when its counter array cannot be allocated.
[[nodiscard]] int build_schedule(KeyStream& ks, RoundStep* step_list, int steps, int words, int& passes);

// The covering steps' scan for the least mix counter, starting at p: returns
// the first position with the least count and leaves p at the last position
// examined.
int least_counter_scan(const int* mix_count, int words, int& p);

// Fills node_list with a tree that has a d leaf and whose value depends on d.
void build_func_tree(KeyStream& ks, FuncNode* node_list, int funcsize);

// The test by which build_func_tree rejects a tree that ignores d: the tree is
// evaluated with the stand-in table P'[i] = i * 0x9E3779B9 on 64 fixed pairs.
bool func_depends_on_data(const FuncNode* node_list, int funcsize);
