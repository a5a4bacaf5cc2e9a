// The pieces of C text that more than one emitted program contains: include
// blocks, table definitions, the operator macros with F, the block functions
// E and D, and the byte-swap block. Each writer appends its piece to the
// stream exactly as the emitted programs hold it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/cipher_desc.h"

// SHORT: stdio, stdlib, string; WITH_RANDOM_SOURCES also time and, on
// Windows, rand_s.
enum class Includes { SHORT, WITH_RANDOM_SOURCES };
enum class TableOrder { FORWARD, REVERSED };

void write_includes(std::FILE* out, Includes which);
void write_table(std::FILE* out, const char* name, const std::uint32_t* values, int count, TableOrder order);
void write_f(std::FILE* out, const FuncNode* node_list, int funcsize);
void write_e(std::FILE* out, int passes, int steps, const RoundStep* step_list);
void write_d(std::FILE* out, int passes, int steps, const RoundStep* step_list);
void write_bswap(std::FILE* out, int words);
