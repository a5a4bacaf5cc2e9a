// What the parts of the x86-64 generator share: the program's operations as
// the generator takes them, the data in front of the code, and the scratch
// registers that no value of the program is given.
#pragma once

#include <climits>
#include <cstdint>

#include "engine/compiler/block_program.h"
#include "x86_assembler.h"

inline constexpr int NEVER = INT_MAX;

// Copies of the program side by side: blocks interleaved in the scalar
// decryption, vectors of 8 blocks in the AVX2 code.
inline constexpr int MAX_COPIES = 4;

// A value is one register of the program in one copy: value reg * copies + c.
inline constexpr int MAX_VALUES = MAX_PROGRAM_REGS * MAX_COPIES;

// The data in front of the code starts with P. For the scalar code P comes
// eight times over, 256 words that T and TK index with the low byte of a
// value (one movzx, where the index b & 31 takes a move and an and), and
// after them, for every R or T with a constant left operand (RK, TK) that it
// looks up, the table of its 32 results for n = 0 to 31, with the operations
// folded into it (program_plan.h); for the vector code, after P come its
// constants of 32 bytes, one word in all eight lanes: 31 for R, -1 for M,
// then the immediate of every operation that has one, in the order of the
// program. The vector operations read them as their memory operands, so
// that no broadcast comes before them.
inline constexpr int DATA_P = 0;
inline constexpr int SCALAR_P_WORDS = 256;
inline constexpr int DATA_TABLES = 4 * SCALAR_P_WORDS;
inline constexpr int TABLE_BYTES = 128;
inline constexpr int VECTOR_BYTES = 32;
inline constexpr int DATA_31 = 128;
inline constexpr int DATA_ONES = DATA_31 + VECTOR_BYTES;
inline constexpr int DATA_CONSTANTS = DATA_ONES + VECTOR_BYTES;

// The AVX-512 lane code's constants are one word each, which its
// operations broadcast to all sixteen lanes: after P, 31, -1, then the
// immediates in the order of the program; after them, from a boundary of
// LANE_TABLE_ALIGN bytes, the tables of its RK (TABLE_BYTES each, in the
// order of the program, with the operations folded into them as in the
// scalar code's), which it reads through VECTOR_TABLES.
inline constexpr int BROADCAST_BYTES = 4;
inline constexpr int LANE_TABLE_ALIGN = 64;
inline constexpr int DATA_ONES_512 = DATA_31 + BROADCAST_BYTES;
inline constexpr int DATA_CONSTANTS_512 = DATA_ONES_512 + BROADCAST_BYTES;

// The registers that hold the program's values: general ones, or vectors
// of 256 (AVX2) or 512 bits (AVX-512).
enum class ValueRegs { GENERAL, YMM, ZMM };

// One operation of the program for one copy.
struct VInstr {
    ProgOp op;
    int dst, a, b;  // values
    std::uint32_t imm;
    int source;                  // the program operation it came from
    int table;                   // scalar code, RK, TK: where its table of results lies in the data, 0 for none
    int constant;                // vector code: where its immediate lies in the data; the code that
                                 // loops over passes: where in each pass's data, 0 for none
    bool fold;                   // M and MI leave out their + 1, which the AI reading them (or a table) adds,
                                 // or the scalar T or TK whose index they are, which reads the next word of P
    int next_a, next_b, next_d;  // where a, b and the result are read next
};

// The vector code gives a TK of the constant 0 no constant in the data: it
// is P[b & 31] alone, looked up into its destination.
inline bool lookup_alone(const VInstr& in)
{
    return in.op == PROG_TK && in.constant == 0;
}

inline constexpr Gpr32 SCRATCH0 = EAX;
// All through the scalar code rcx holds the address of the data + 31: the
// data starts a page, so the low five bits are ones, andn with it gives
// 31 - n for a count n, and P and the tables are read through it.
inline constexpr Gpr64 DATA_BASE = RCX;
inline constexpr int DATA_BASE_BIAS = 31;
// In the body of the encryption, which reads the block before at its entry
// only, esi holds 5, the count of bits that bzhi keeps for b & 31.
inline constexpr Gpr32 INDEX_BITS{RSI.code};
// The code that loops over the passes has no INDEX_BITS: rsi points to the
// data of the pass that runs, its immediates that differ from pass to pass
// and its tables.
inline constexpr Gpr64 PASS_BASE = RSI;
// Where in a pass's data its tables start (0 stands for no table), and
// the words of an R by a count that differs from pass to pass: n, 31 - n
// and 2^n.
inline constexpr int PASS_TABLES = 32;
inline constexpr int PASS_COUNT_WORDS = 3;
inline constexpr Ymm VSCRATCH[4] = {{12}, {13}, {14}, {15}};
// The lane code's base registers (avx2_select.h): the frame + 128, so that
// the copy of P and the first slots lie within a byte's displacement; the
// data's 31; a window over the operations' constants. The lane code takes
// no other general register but its arguments', keeps the second one
// (the stored block before the first) in VECTOR_PREV, and, of the AVX-512
// code, reads its tables through a window of their own, VECTOR_TABLES.
inline constexpr Gpr64 VECTOR_FRAME = RAX;
inline constexpr int VECTOR_FRAME_BIAS = 128;
inline constexpr Gpr64 VECTOR_FIXED = RCX;
inline constexpr Gpr64 VECTOR_WINDOW = RSI;
inline constexpr Gpr64 VECTOR_PREV = R9;
inline constexpr Gpr64 VECTOR_TABLES = R10;
// The AVX-512 lane code keeps the values in zmm0 to zmm25, has four
// scratch registers, and holds P's 32 words in two registers all through.
inline constexpr Zmm ZSCRATCH[4] = {{26}, {27}, {28}, {29}};
inline constexpr Zmm P_LOW{30}, P_HIGH{31};
