// The multi-block kernel: a program run over many blocks at once, one block
// per vector lane. Included by one translation unit per instruction set,
// each compiled for its own processor; everything here has internal linkage
// so that code built for one instruction set can never be shared with a
// caller built for another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/byte_order.h"
#include "core/func_tree.h"
#include "engine/compiler/block_program.h"

namespace {

// V is a vector of 32-bit lanes (GCC/Clang vector extensions), G the number
// of vectors per register, and Table the per-lane lookup of P for T.
template <typename V, int G, typename Table>
struct VectorKernel {
    static constexpr int WIDTH = static_cast<int>(sizeof(V) / sizeof(std::uint32_t));
    static constexpr int LANES = WIDTH * G;

    struct Reg {
        V v[G];
    };

    static V splat(std::uint32_t x) { return V{} + x; }

    static void run(const BlockProgram& program, const Table& table, Reg* r)
    {
        for (const ProgInstr* ip = program.code;; ++ip) {
            V* d = r[ip->dst].v;
            const V* a = r[ip->a].v;
            const V* b = r[ip->b].v;
            const V imm = splat(ip->imm);
            switch (ip->op) {
#define EACH(...)                  \
    for (int g = 0; g < G; ++g)    \
        d[g] = __VA_ARGS__;        \
    continue;
            case PROG_X: EACH(a[g] ^ b[g])
            case PROG_M: EACH(a[g] * b[g] + 1u)
            case PROG_A: EACH(a[g] + b[g])
            case PROG_S: EACH(a[g] - b[g])
            case PROG_T: EACH(a[g] ^ table.lookup(b[g]))
            case PROG_R: EACH(r_shift(a[g], b[g] & 31u))
            case PROG_XI: EACH(a[g] ^ imm)
            case PROG_MI: EACH(a[g] * imm + 1u)
            case PROG_AI: EACH(a[g] + imm)
            case PROG_RI: {
                // One count for every lane: whole-vector shifts.
                const std::uint32_t n = ip->imm;
                EACH(r_shift(a[g], n))
            }
            case PROG_SK: EACH(imm - b[g])
            case PROG_TK: EACH(imm ^ table.lookup(b[g]))
            case PROG_RK: EACH(r_shift(imm, b[g] & 31u))
            case PROG_MIX_X: EACH(a[g] ^ (b[g] ^ imm))
            case PROG_MIX_A: EACH(a[g] + (b[g] ^ imm))
            case PROG_MIX_S: EACH(a[g] - (b[g] ^ imm))
#undef EACH
            case PROG_END:
                return;
            }
        }
    }

    // The program over blocks held as little-endian bytes: out block i = the
    // program run on in block i, and with a chain ^ the in block before it,
    // chain for the first, as a decryption chains them; chain then ends as
    // the last in block. Without a chain out may be in: each group of lanes
    // is read whole before it is stored.
    static void run_blocks(const BlockProgram& program, const Table& table, const unsigned char* in,
                           unsigned char* out, std::size_t count, std::uint32_t* chain)
    {
        const int words = program.words;
        const std::size_t bs = 4 * static_cast<std::size_t>(words);
        alignas(64) Reg r[MAX_PROGRAM_REGS];
        for (std::size_t base = 0; base < count; base += LANES) {
            const int m = count - base < static_cast<std::size_t>(LANES) ? static_cast<int>(count - base) : LANES;
            const unsigned char* src = in + base * bs;
            unsigned char* dst = out + base * bs;
            // Word w of the block in lane l goes to lane l of register w;
            // lanes without a block run on zeros and are dropped.
            for (int l = 0; l < LANES; ++l)
                for (int w = 0; w < words; ++w)
                    r[w].v[l / WIDTH][l % WIDTH] = l < m ? load32_le(src + l * bs + 4 * w) : 0u;
            run(program, table, r);
            for (int w = 0; w < words; ++w) {
                const int reg = program.out_map[w];
                if (!chain) {
                    for (int l = 0; l < m; ++l)
                        store32_le(dst + l * bs + 4 * w, r[reg].v[l / WIDTH][l % WIDTH]);
                    continue;
                }
                store32_le(dst + 4 * w, r[reg].v[0][0] ^ chain[w]);
                for (int l = 1; l < m; ++l)
                    store32_le(dst + l * bs + 4 * w,
                               r[reg].v[l / WIDTH][l % WIDTH] ^ load32_le(src + (l - 1) * bs + 4 * w));
                chain[w] = load32_le(src + (m - 1) * bs + 4 * w);
            }
        }
    }
};

}  // namespace
