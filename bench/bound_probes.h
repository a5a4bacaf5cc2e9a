// Small loops of hand-written x86-64 instructions that measure, on the
// processor at hand, the clock and the latencies and rates that bound the
// generated code: bound_bench weighs the code's instruction mix with them.
// The clock is not read from the processor (no counters on many virtual
// machines): it is inferred from a chain of dependent one-cycle adds.
#pragma once

#if defined(__x86_64__)

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace probes {

// Each probe runs `n` times a loop of ten copies of its body.
using Probe = void (*)(std::uint64_t n, void* buffer);

#define BOUND_PROBE(NAME, SETUP, BODY)                                                                        \
    inline void NAME(std::uint64_t n, void* buffer)                                                           \
    {                                                                                                         \
        asm volatile(SETUP "\n1:\n.rept 10\n" BODY ".endr\ndec %[n]\njnz 1b\nvzeroupper\n"                   \
                     : [n] "+r"(n)                                                                            \
                     : [p] "r"(buffer)                                                                        \
                     : "rax", "rcx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",     \
                       "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", \
                       "xmm15");                                                                              \
    }

#define BOUND_X12(I) I "0\n" I "1\n" I "2\n" I "3\n" I "4\n" I "5\n" I "6\n" I "7\n" I "8\n" I "9\n" I "10\n" I "11\n"

// One chain of ten adds a copy: ten cycles a body, the clock's measure.
BOUND_PROBE(add_chain, "xor %%eax, %%eax", ".rept 10\nadd $1, %%eax\n.endr\n")
// Adds in eight independent chains: the integer ALUs' rate. Fewer chains
// would measure their latency instead (four chains of one-cycle adds can
// not go past four a cycle).
BOUND_PROBE(add_rate, "", "add $1, %%eax\nadd $1, %%ecx\nadd $1, %%esi\nadd $1, %%edi\n"
                          "add $1, %%r8d\nadd $1, %%r9d\nadd $1, %%r10d\nadd $1, %%r11d\n")
// Two register moves and an add in one chain: one cycle a body when the
// moves are renamed away, three when they execute.
BOUND_PROBE(move_chain, "xor %%eax, %%eax", "mov %%eax, %%ecx\nmov %%ecx, %%eax\nadd $1, %%eax\n")
BOUND_PROBE(imul_chain, "mov $3, %%eax", "imul %%eax, %%eax\n")
BOUND_PROBE(imul_rate, "mov $3, %%eax", "imul $3, %%eax, %%ecx\nimul $3, %%eax, %%esi\nimul $3, %%eax, %%edi\n"
                                         "imul $3, %%eax, %%ecx\n")
// A load whose address comes from the load before, with an index like the
// code's lookups in P: the buffer's first word points at itself.
BOUND_PROBE(load_chain, "mov %[p], %%rax\nxor %%ecx, %%ecx", "mov (%%rax,%%rcx,4), %%rax\n")
BOUND_PROBE(load_rate, "", ".rept 12\nmov 8(%[p]), %%ecx\n.endr\n")
BOUND_PROBE(store_rate, "xor %%eax, %%eax", ".rept 12\nmov %%eax, 8(%[p])\n.endr\n")
// The link between two chained blocks: a word stored, the next block's
// pointer taken from the last, and the word read back by an xor.
BOUND_PROBE(store_xor_chain, "xor %%eax, %%eax",
            "mov %[p], %%rdi\nmov %%eax, (%%rdi)\nmov %%rdi, %%rsi\nadd $64, %%rdi\nxor (%%rsi), %%eax\n")
BOUND_PROBE(vadd_chain, "vpxor %%xmm0, %%xmm0, %%xmm0", "vpaddd %%ymm0, %%ymm0, %%ymm0\n")
BOUND_PROBE(vadd_rate, "", BOUND_X12("vpaddd %%ymm15, %%ymm14, %%ymm"))
BOUND_PROBE(vmul_chain, "vpxor %%xmm0, %%xmm0, %%xmm0", "vpmulld %%ymm0, %%ymm0, %%ymm0\n")
BOUND_PROBE(vmul_rate, "", BOUND_X12("vpmulld %%ymm15, %%ymm14, %%ymm"))
BOUND_PROBE(vshiftv_chain, "vpxor %%xmm0, %%xmm0, %%xmm0", "vpsllvd %%ymm1, %%ymm0, %%ymm0\n")
BOUND_PROBE(vshiftv_rate, "", BOUND_X12("vpsllvd %%ymm15, %%ymm14, %%ymm"))
BOUND_PROBE(vshift_rate, "", BOUND_X12("vpslld $3, %%ymm14, %%ymm"))
BOUND_PROBE(vperm_chain, "vpxor %%xmm0, %%xmm0, %%xmm0", "vpermd %%ymm0, %%ymm0, %%ymm0\n")
BOUND_PROBE(vperm_rate, "", BOUND_X12("vpermd %%ymm15, %%ymm14, %%ymm"))
BOUND_PROBE(vblend_chain, "vpxor %%xmm0, %%xmm0, %%xmm0", "vpblendvb %%ymm1, %%ymm0, %%ymm0, %%ymm0\n")
BOUND_PROBE(vblend_rate, "", BOUND_X12("vpblendvb %%ymm13, %%ymm15, %%ymm14, %%ymm"))
BOUND_PROBE(vload_rate, "", BOUND_X12("vmovdqu 32(%[p]), %%ymm"))
BOUND_PROBE(vbroadcast_rate, "", BOUND_X12("vpbroadcastd 4(%[p]), %%ymm"))
BOUND_PROBE(vstore_rate, "", ".rept 12\nvmovdqu %%ymm14, 64(%[p])\n.endr\n")

// Pairs of classes, alternating: the rate of a pair that shares its pipes
// is the rate of one class alone.
#define BOUND_PAIRS(A, B) A "0\n" B "1\n" A "2\n" B "3\n" A "4\n" B "5\n" A "6\n" B "7\n" A "8\n" B "9\n" A "10\n" B "11\n"
#define BOUND_MUL "vpmulld %%ymm15, %%ymm14, %%ymm"
#define BOUND_SHIFTV "vpsllvd %%ymm15, %%ymm14, %%ymm"
#define BOUND_SHIFT "vpslld $3, %%ymm14, %%ymm"
#define BOUND_BLEND "vpblendvb %%ymm13, %%ymm15, %%ymm14, %%ymm"
#define BOUND_PERM "vpermd %%ymm15, %%ymm14, %%ymm"
#define BOUND_ADD "vpaddd %%ymm15, %%ymm14, %%ymm"
BOUND_PROBE(mul_shiftv_rate, "", BOUND_PAIRS(BOUND_MUL, BOUND_SHIFTV))
BOUND_PROBE(mul_shift_rate, "", BOUND_PAIRS(BOUND_MUL, BOUND_SHIFT))
BOUND_PROBE(mul_blend_rate, "", BOUND_PAIRS(BOUND_MUL, BOUND_BLEND))
BOUND_PROBE(shiftv_blend_rate, "", BOUND_PAIRS(BOUND_SHIFTV, BOUND_BLEND))
BOUND_PROBE(shift_blend_rate, "", BOUND_PAIRS(BOUND_SHIFT, BOUND_BLEND))
BOUND_PROBE(perm_blend_rate, "", BOUND_PAIRS(BOUND_PERM, BOUND_BLEND))
BOUND_PROBE(perm_mul_rate, "", BOUND_PAIRS(BOUND_PERM, BOUND_MUL))
BOUND_PROBE(perm_shift_rate, "", BOUND_PAIRS(BOUND_PERM, BOUND_SHIFT))
BOUND_PROBE(perm_add_rate, "", BOUND_PAIRS(BOUND_PERM, BOUND_ADD))
BOUND_PROBE(mul_add_rate, "", BOUND_PAIRS(BOUND_MUL, BOUND_ADD))
// Straight code of no-ops: of eight and of four bytes, 96 KiB, past the
// first-level instruction cache; of four and of six bytes, 28 KiB, within
// it but more instructions than the op cache holds; of eight bytes, 8 KiB
// and a thousand instructions, from the op cache.
#define BOUND_NOP8 ".byte 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0\n"
#define BOUND_NOP4 ".byte 0x0f, 0x1f, 0x40, 0\n"
#define BOUND_NOP6 ".byte 0x66, 0x0f, 0x1f, 0x44, 0, 0\n"
BOUND_PROBE(fetch_l2_nop8, "", ".rept 1200\n" BOUND_NOP8 ".endr\n")
BOUND_PROBE(fetch_l2_nop4, "", ".rept 2400\n" BOUND_NOP4 ".endr\n")
BOUND_PROBE(fetch_l1_nop4, "", ".rept 700\n" BOUND_NOP4 ".endr\n")
BOUND_PROBE(fetch_l1_nop6, "", ".rept 480\n" BOUND_NOP6 ".endr\n")
BOUND_PROBE(op_cache_nop8, "", ".rept 100\n" BOUND_NOP8 ".endr\n")
#undef BOUND_NOP6
#undef BOUND_NOP4
#undef BOUND_NOP8
#undef BOUND_ADD
#undef BOUND_PERM
#undef BOUND_BLEND
#undef BOUND_SHIFT
#undef BOUND_SHIFTV
#undef BOUND_MUL
#undef BOUND_PAIRS
#undef BOUND_X12
#undef BOUND_PROBE

// The shortest of seven timings of `n` loops, in seconds.
inline double seconds(Probe probe, std::uint64_t n)
{
    alignas(64) static std::uint64_t buffer[64];
    buffer[0] = reinterpret_cast<std::uintptr_t>(buffer);
    double best = 1e30;
    for (int trial = 0; trial < 7; ++trial) {
        const auto start = std::chrono::steady_clock::now();
        probe(n, buffer);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace probes

#endif
