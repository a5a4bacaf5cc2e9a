// Machine code for the block programs of one key: the interface that a
// target implements (engine/x86_64/ for x86-64 processors) and the engine
// calls. Every operation of the program becomes a few instructions with its
// key constants as immediates; the code depends on the program alone, so it
// is a pure function of the description. A build without a generator
// (engine/no_native_code.cpp) has no kind of code available.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_program.h"
#include "core/func_tree.h"
#include "program_costs.h"

enum class NativeKind {
    // Cipher-block chaining of whole blocks, in place, one after the other.
    ENCRYPT_CHAIN,
    // The same chain with the independent steps of a block side by side in
    // vector lanes, one step to a lane (generate_grouped_encryption).
    ENCRYPT_GROUPED,
    // The chain as ENCRYPT_CHAIN with the code of one pass run once for
    // every pass, each pass's constants read from its own part of the data
    // (generate_pass_loop): code that stays in the processor's caches of
    // decoded instructions where the straight code of all the passes would
    // not.
    ENCRYPT_PASSES,
    // Decryption of `interleaved` blocks at a time, their programs
    // interleaved.
    DECRYPT_SCALAR,
    // Any program over `lanes` blocks at a time, one block per lane of
    // vectors of eight 32-bit lanes, each result xored with the block before
    // it as a decryption chains them.
    BLOCK_LANES_CHAINED,
    // The same with nothing chained: blocks that have nothing to do with one
    // another, in either direction.
    BLOCK_LANES,
    // The two kinds above with vectors of sixteen lanes (512 bits), where
    // the processor and the system have them.
    BLOCK_LANES_512_CHAINED,
    BLOCK_LANES_512,
};

// True for the kinds that run one block per vector lane.
inline bool block_lane_kind(NativeKind kind)
{
    return kind == NativeKind::BLOCK_LANES_CHAINED || kind == NativeKind::BLOCK_LANES ||
           kind == NativeKind::BLOCK_LANES_512_CHAINED || kind == NativeKind::BLOCK_LANES_512;
}

// True for the lane kinds that chain each block to the one before it.
inline bool chained_lane_kind(NativeKind kind)
{
    return kind == NativeKind::BLOCK_LANES_CHAINED || kind == NativeKind::BLOCK_LANES_512_CHAINED;
}

// True for the lane kinds of 512-bit vectors.
inline bool lane_kind_512(NativeKind kind)
{
    return kind == NativeKind::BLOCK_LANES_512_CHAINED || kind == NativeKind::BLOCK_LANES_512;
}

// The blocks in one vector of a lane kind.
inline int vector_blocks(NativeKind kind)
{
    return lane_kind_512(kind) ? 16 : 8;
}

// What the generator emitted, for benchmarks that weigh the code. The counts
// are of one run of blocks: one block for ENCRYPT_CHAIN (every pass of it for
// ENCRYPT_PASSES), `interleaved` for
// DECRYPT_SCALAR and `lanes` for the lane kinds, the loop back included and
// the prologue and epilogue not.
struct NativeCounts {
    int code_bytes;    // the whole code, prologue and epilogue included, without its data
    int instructions;  // of one run
    int moves;         // register-to-register moves among them
    int spill_stores;  // stores of values to the frame's slots
    int reloads;       // loads of values back from those slots into registers (a value
                       // read as an instruction's memory operand is not one)
};

struct NativeCode {
    void* pages;         // the code and its data, mapped; null when there is no code
    std::size_t mapped;  // bytes mapped
    const void* entry;   // null when there is no code
    int interleaved;     // DECRYPT_SCALAR: blocks of one run, side by side
    int lanes;           // the lane kinds: blocks of one call
    int block_bytes;
    NativeCounts counts;
};

enum class NativeResult {
    DONE,
    NO_MEMORY,  // the heap ran out
    NO_CODE,    // this platform or processor has no such code, or the mapping was refused
};

// The costs of this build's generated code that the program compiler weighs
// (program_costs.h); without a generator, those of the portable paths.
const ProgramCosts& native_costs();

// True when this build can generate code of the kind and the processor runs it.
bool native_available(NativeKind kind);

// Code of the kind for the program; `blocks` is the number of blocks of one
// run: DECRYPT_SCALAR interleaves 1 to 4, the lane kinds of eight lanes take
// 8, 16 or 32, those of sixteen lanes 16 or 32, and ENCRYPT_CHAIN, which
// chains one block after the other, ignores it.
[[nodiscard]] NativeResult generate_native(const BlockProgram& program, NativeKind kind, int blocks, NativeCode& out);

// ENCRYPT_GROUPED code, made from the description itself: the steps of
// each block in groups of independent steps (step_groups.h), F of a group
// in vector lanes. run_native_encrypt runs it.
[[nodiscard]] NativeResult generate_grouped_encryption(const CipherDesc& desc, NativeCode& out);

// ENCRYPT_PASSES code, made from the description: each pass compiled alone
// (compile_pass), the passes' code the same but for its constants. NO_CODE
// also where the passes differ in more than their constants (a constant
// that folds away in one of them).
[[nodiscard]] NativeResult generate_pass_loop(const CipherDesc& desc, NativeCode& out);

// F alone, as a function of the round key k and the data word d, given the
// description's table P: made from the tree in microseconds, with nothing
// compiled, for the definition's rounds on inputs too small to pay for a
// program (the engine's TREE paths). Its code lies in pages of its own.
using TreeFunction = std::uint32_t (*)(std::uint32_t k, std::uint32_t d, const std::uint32_t* P);
struct TreeCode {
    void* pages;  // null when there is no code
    std::size_t mapped;
    TreeFunction f;
};

// True when this build can generate F's code and the processor runs it.
bool tree_code_available();
[[nodiscard]] NativeResult generate_tree_code(const FuncNode* nodes, int funcsize, TreeCode& out);
// Unmaps the code; tolerates code that was never generated.
void free_tree_code(TreeCode& code);

// For benchmarks that weigh the code: one operation of the generator's plan
// of a program, on the program's registers.
struct NativePlanOp {
    ProgOp op;
    int dst, a, b;
    bool fold;    // M and MI leave out their + 1, which the AI reading them (or a table) adds
    bool lookup;  // RK and TK looked up in a table of their 32 results
};

// The generator's plan of one copy of the program for the kind: the
// operations that its code runs, with the merges, folds and lookups that it
// chose (the vector code's shared lookups write registers from program.regs
// upward). ops gets at most 2 * program.length operations; returns how many, or
// -1 when the heap runs out or this build has no generator.
int plan_native(const BlockProgram& program, NativeKind kind, NativePlanOp* ops);

// Unmaps the code; tolerates code that was never generated.
void free_native(NativeCode& code);

// ENCRYPT_CHAIN, ENCRYPT_GROUPED, ENCRYPT_PASSES: block i (host-order words, in place)
// becomes E(block i ^ block i - 1), prev standing in for the block before
// the first.
void run_native_encrypt(const NativeCode& code, unsigned char* blocks, std::size_t count, const std::uint32_t* prev);

// DECRYPT_SCALAR: plain block i = D(stored block i) ^ stored block i - 1,
// prev standing in for the block before the first. count is a multiple of
// code.interleaved; plain does not overlap stored.
void run_native_decrypt(const NativeCode& code, const unsigned char* stored, const std::uint32_t* prev,
                        unsigned char* plain, std::size_t count);

// The block lane kinds, for the code.lanes blocks of one call: out block i =
// the program run on in block i, and for BLOCK_LANES_CHAINED ^ in block
// i - 1, prev standing in for the block before the first (BLOCK_LANES reads
// no prev, and takes null); the same for their kinds of sixteen lanes. The
// code reads on up to 28 bytes past the blocks at in and past the block at
// prev, and writes up to 28 bytes past the blocks at out, which it leaves
// for a later store to set: the caller gives that room, LANE_CODE_ROOM
// bytes past each.
// The chained kinds read in block i - 1 after they have stored out block
// i - 1, so out must not overlap in; the others have read every block
// before they store.
inline constexpr std::size_t LANE_CODE_ROOM = 32;
void run_native_lanes(const NativeCode& code, const unsigned char* in, const unsigned char* prev,
                      unsigned char* out);

// For tests: while set, every mapping of code is refused, as a system that
// forbids executable memory would.
void refuse_code_mapping(bool refuse);

// For tests: while set, the AVX-512 lane code takes no instruction beyond
// F, DQ, BW and VL, as on a processor without VBMI2.
void hold_back_lane_extensions(bool hold);
