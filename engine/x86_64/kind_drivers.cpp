#include "kind_drivers.h"

#include <algorithm>
#include <iterator>

#include "avx2_select.h"
#include "avx512_select.h"
#include "frame.h"
#include "register_file.h"
#include "scalar_select.h"

namespace {

constexpr int ENCRYPT_REGS[] = {RBX.code, RBP.code, RDX.code, R8.code,  R9.code, R10.code,
                                R11.code, R12.code, R13.code, R14.code, R15.code};
constexpr int DECRYPT_REGS[] = {RBX.code, RBP.code, R8.code,  R9.code,  R10.code,
                                R11.code, R12.code, R13.code, R14.code, R15.code};
constexpr int VECTOR_REGS[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr int VECTOR_REGS_512[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                   13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

// Registers left free when the block words are loaded, for the first
// temporaries.
constexpr int HEADROOM = 3;

// The registers and the frame of one run of the generator.
struct Emitter {
    Assembler& as;
    const GeneratorInput& in;
    const Frame& frame;
    RegisterFile& regs;
    int bs;  // bytes of a block

    int value(int reg, int copy) const { return reg * in.copies + copy; }
};

// Whether the code looks a table up, by an index that bzhi with INDEX_BITS
// gives: the encryption's, which has rsi free in its body.
bool takes_index_bits(const GeneratorInput& in)
{
    return in.kind == NativeKind::ENCRYPT_CHAIN &&
           std::any_of(in.code, in.code + in.count, [](const VInstr& op) { return op.table != 0; });
}

// The kinds that encrypt a chain of blocks in place, one block a run.
bool encrypt_kind(NativeKind kind)
{
    return kind == NativeKind::ENCRYPT_CHAIN || kind == NativeKind::ENCRYPT_PASSES;
}

// Encryption: word w = block word ^ previous stored word (the code that
// loops over the passes xors the block before its first pass, and each
// pass takes the words from the block). The words read first get
// registers, the others go to their slots. Once read, the block takes the
// results, each as soon as it leaves its register for good.
void encrypt_entry(Emitter& e)
{
    const BlockProgram& program = e.in.program;
    const int* first_use = e.in.first_use;
    int order[MAX_WORDS];
    int n = 0;
    for (int w = 0; w < program.words; ++w)
        if (first_use[w] != NEVER)
            order[n++] = w;
    std::sort(order, order + n, [&](int x, int y) { return first_use[x] < first_use[y]; });
    for (int w = 0; w < program.words; ++w)
        e.regs.set_output(e.value(program.out_map[w], 0), at(RDI, 4 * w), e.in.count);
    const int in_regs = std::min(n, e.regs.registers() - HEADROOM);
    for (int i = 0; i < n; ++i) {
        const int w = order[i];
        e.regs.set_next(w, first_use[w]);
        const bool chained = e.in.kind == NativeKind::ENCRYPT_CHAIN;
        if (i < in_regs) {
            const Gpr32 p{e.regs.take()};
            e.as.mov(p, at(RDI, 4 * w));
            if (chained)
                e.as.alu(ALU_XOR, p, at(RSI, 4 * w));
            e.regs.map(w, p.code, true);
        } else {
            e.as.mov(SCRATCH0, at(RDI, 4 * w));
            if (chained)
                e.as.alu(ALU_XOR, SCRATCH0, at(RSI, 4 * w));
            e.regs.store(w, SCRATCH0.code);
        }
    }
    // The block before is read; the loop sets rsi again.
    if (takes_index_bits(e.in))
        e.as.mov(INDEX_BITS, 5u);
}

// The groups of up to eight words that the AVX2 code moves between the
// layouts.
int group_words(int words, int w0)
{
    return std::min(8, words - w0);
}

// The vector code transposes the words of its blocks into the frame, each
// word in its value's slot, a vector's blocks at a time: eight of the AVX2
// code, sixteen of the AVX-512 code. The last group of words reads on past
// its block, up to 28 bytes after the last one.
void transpose_in(Emitter& e)
{
    const bool wide = lane_kind_512(e.in.kind);
    const int per_vector = vector_blocks(e.in.kind);
    for (int c = 0; c < e.in.copies; ++c)
        for (int w0 = 0; w0 < e.in.program.words; w0 += 8) {
            const int n = group_words(e.in.program.words, w0);
            Mem blocks[16], out[8];
            for (int i = 0; i < per_vector; ++i)
                blocks[i] = at(RDI, (per_vector * c + i) * e.bs + 4 * w0);
            for (int k = 0; k < 8; ++k)
                out[k] = slot(e.frame, e.value(w0 + std::min(k, n - 1), c));
            if (wide) {
                transpose_blocks_512(e.as, blocks, n, out);
            } else {
                Mem rows[8];
                std::copy(blocks, blocks + 8, rows);
                transpose_rows(e.as, rows, n, out, nullptr);
            }
        }
}

// Decryption reads each word from where it waits when it needs it: the
// scalar code from the stored blocks themselves, the AVX2 code from the
// frame.
void decrypt_entry(Emitter& e)
{
    const bool vector = block_lane_kind(e.in.kind);
    if (vector)
        transpose_in(e);
    for (int w = 0; w < e.in.program.words; ++w)
        for (int c = 0; c < e.in.copies; ++c) {
            const int v = e.value(w, c);
            const Mem home = vector ? slot(e.frame, v) : at(RDI, c * e.bs + 4 * w);
            e.regs.set_input(v, home, e.in.first_use[v]);
        }
}

void scalar_exit(Emitter& e)
{
    const BlockProgram& program = e.in.program;
    for (int w = 0; w < program.words; ++w)
        for (int c = 0; c < e.in.copies; ++c) {
            const int v = e.value(program.out_map[w], c);
            if (e.regs.written(v))
                continue;
            Gpr32 p{e.regs.location(v)};
            if (p.code < 0) {
                e.regs.load(SCRATCH0.code, v);
                p = SCRATCH0;
            }
            if (encrypt_kind(e.in.kind)) {
                e.as.mov(at(RDI, 4 * w), p);
            } else {
                const Mem prev = c == 0 ? at(RSI, 4 * w) : at(RDI, (c - 1) * e.bs + 4 * w);
                e.as.alu(ALU_XOR, p, prev);
                e.as.mov(at(RDX, c * e.bs + 4 * w), p);
            }
        }
}

// The vector code's words go home, then back to the blocks' layout, in
// groups of eight blocks as they came; of the chained kinds each block
// xored with the stored block before it (for the first the one that the
// second argument gave, kept in VECTOR_PREV). A group of fewer than eight
// words stores eight: groups go from the last, blocks in order, so that the
// words it spills into the blocks after it are stored again later, up to 28
// bytes after the last block.
void vector_exit(Emitter& e)
{
    const BlockProgram& program = e.in.program;
    const bool wide = lane_kind_512(e.in.kind);
    for (int w = 0; w < program.words; ++w)
        for (int c = 0; c < e.in.copies; ++c) {
            const int v = e.value(program.out_map[w], c);
            const int reg = e.regs.location(v);
            if (reg >= 0 && wide)
                e.as.vmov(e.regs.home(v), Zmm{reg});
            else if (reg >= 0)
                e.as.vmov(e.regs.home(v), Ymm{reg});
        }
    const int per_vector = vector_blocks(e.in.kind);
    for (int c = 0; c < e.in.copies; ++c)
        for (int w0 = (program.words - 1) / 8 * 8; w0 >= 0; w0 -= 8)
            for (int half = 0; half < per_vector / 8; ++half) {
                const int n = group_words(program.words, w0);
                Mem rows[8], out[8], prev[8];
                for (int k = 0; k < 8; ++k) {
                    const int block = per_vector * c + 8 * half + k;
                    rows[k] = e.regs.home(e.value(program.out_map[w0 + std::min(k, n - 1)], c));
                    rows[k].disp += 32 * half;
                    out[k] = at(RDX, block * e.bs + 4 * w0);
                    prev[k] = block == 0 ? at(VECTOR_PREV, 4 * w0) : at(RDI, (block - 1) * e.bs + 4 * w0);
                }
                transpose_rows(e.as, rows, 8, out, chained_lane_kind(e.in.kind) ? prev : nullptr);
            }
}

// The scalar kinds loop over the blocks up to the end kept in the frame; the
// AVX2 code runs its lanes once per call.
void loop_back(Emitter& e, std::size_t top)
{
    const std::uint32_t stride = static_cast<std::uint32_t>(e.bs * e.in.copies);
    if (encrypt_kind(e.in.kind)) {
        e.as.mov(RSI, RDI);
        e.as.alu(ALU_ADD, RDI, stride);
    } else if (e.in.kind == NativeKind::DECRYPT_SCALAR) {
        e.as.lea(RSI, at(RDI, e.bs * (e.in.copies - 1)));
        e.as.alu(ALU_ADD, RDI, stride);
        e.as.alu(ALU_ADD, RDX, stride);
    } else {
        return;
    }
    e.as.alu(ALU_CMP, RDI, at(RSP, e.frame.end));
    e.as.jne_back(top);
}

// The code that loops over the passes: block ^= the block before, then
// PASS_BASE at the first pass's data.
void pass_loop_entry(Emitter& e)
{
    for (int w = 0; w < e.in.program.words; ++w) {
        e.as.mov(SCRATCH0, at(RDI, 4 * w));
        e.as.alu(ALU_XOR, SCRATCH0, at(RSI, 4 * w));
        e.as.mov(at(RDI, 4 * w), SCRATCH0);
    }
    e.as.lea(PASS_BASE, data_at(DATA_TABLES));
}

// The next pass's data, and its code again up to the last pass's.
void pass_loop_back(Emitter& e, std::size_t pass_top)
{
    e.as.alu(ALU_ADD, PASS_BASE, static_cast<std::uint32_t>(e.in.pass_bytes));
    e.as.alu(ALU_CMP, PASS_BASE, at(RSP, e.frame.passes_end));
    e.as.jne_back(pass_top);
}

// Whether, of the operations after `in` that read its b, the first lookup
// by b (a T, TK or a table) is one of a table.
bool table_looks_up_next(const Emitter& e, const VInstr& in)
{
    const int v = in.b;
    for (int j = in.next_b; j < e.in.count;) {
        const VInstr& r = e.in.code[j];
        const bool by_b = reads_b(r.op) && r.b == v;
        if (by_b && (r.op == PROG_T || r.op == PROG_TK || r.table != 0))
            return r.table != 0;
        j = std::min(by_b ? r.next_b : NEVER, reads_a(r.op) && r.a == v ? r.next_a : NEVER);
    }
    return false;
}

void operation(Emitter& e, const VInstr& in, bool vector, ScalarScratch& scratch, VectorBases& bases)
{
    const RegisterFile::Operands r = e.regs.begin(in);
    if (vector && lane_kind_512(e.in.kind)) {
        select_avx512(e.as, in, Zmm{r.d}, Zmm{r.a}, Zmm{r.b}, bases, e.in.double_shifts);
    } else if (vector) {
        select_avx2(e.as, in, Ymm{r.d}, Ymm{r.a}, Ymm{r.b}, &bases);
    } else {
        // An operand read from its home is the instruction's memory operand.
        const bool from_home = r.a_mem || r.b_mem;
        const Mem home = from_home ? e.regs.home(r.a_mem ? in.a : in.b) : Mem{};
        scratch.table_next = table_looks_up_next(e, in);
        select_scalar(e.as, in, Gpr32{r.d}, Gpr32{r.a}, Gpr32{r.b}, scratch, from_home ? &home : nullptr);
    }
    e.regs.finish(in, r);
}

}  // namespace

int encrypt_registers()
{
    return static_cast<int>(std::size(ENCRYPT_REGS));
}

NativeCounts generate_code(Assembler& as, const GeneratorInput& in)
{
    const bool vector = block_lane_kind(in.kind);
    const ValueRegs kind = !vector ? ValueRegs::GENERAL : lane_kind_512(in.kind) ? ValueRegs::ZMM : ValueRegs::YMM;
    const int values = in.program.regs * in.copies;
    Frame frame;
    layout_frame(frame, values, kind, in.kind == NativeKind::ENCRYPT_PASSES);
    if (vector) {
        frame.base = VECTOR_FRAME;
        frame.bias = VECTOR_FRAME_BIAS;
    }
    const int* bank = kind == ValueRegs::ZMM                 ? VECTOR_REGS_512
                      : vector                               ? VECTOR_REGS
                      : encrypt_kind(in.kind)                ? ENCRYPT_REGS
                                                             : DECRYPT_REGS;
    const int banked = kind == ValueRegs::ZMM                 ? static_cast<int>(std::size(VECTOR_REGS_512))
                       : vector                               ? static_cast<int>(std::size(VECTOR_REGS))
                       : encrypt_kind(in.kind)                ? static_cast<int>(std::size(ENCRYPT_REGS))
                                                              : static_cast<int>(std::size(DECRYPT_REGS));
    RegisterFile regs(as, frame, bank, banked, kind, values);
    Emitter e{as, in, frame, regs, 4 * in.program.words};

    emit_prologue(as, frame, in.kind);
    if (vector) {
        as.mov(VECTOR_PREV, RSI);
        set_vector_bases(as);
    } else {
        as.lea(DATA_BASE, data_at(DATA_BASE_BIAS));
    }
    const bool pass_loop = in.kind == NativeKind::ENCRYPT_PASSES;
    if (pass_loop) {
        as.lea(RAX, data_at(DATA_TABLES + in.passes * in.pass_bytes));
        as.mov(at(RSP, frame.passes_end), RAX);
    }
    const std::size_t top = as.length;
    const EmitCounts before = as.counts;
    if (pass_loop)
        pass_loop_entry(e);
    const std::size_t pass_top = as.length;
    const EmitCounts pass_before = as.counts;
    regs.reset();
    if (encrypt_kind(in.kind))
        encrypt_entry(e);
    else
        decrypt_entry(e);
    ScalarScratch scratch;
    scratch.index_bits = takes_index_bits(in);
    scratch.pass_tables = pass_loop;
    VectorBases bases;
    for (int i = 0; i < in.count; ++i)
        operation(e, in.code[i], vector, scratch, bases);
    if (vector)
        vector_exit(e);
    else
        scalar_exit(e);
    // The passes after the first run the same code again.
    const int again = in.passes - 1;
    if (pass_loop)
        pass_loop_back(e, pass_top);
    const EmitCounts pass_after = as.counts;
    loop_back(e, top);
    const NativeCounts counts{0,
                              as.counts.instructions - before.instructions +
                                  again * (pass_after.instructions - pass_before.instructions),
                              as.counts.moves - before.moves + again * (pass_after.moves - pass_before.moves),
                              in.passes * regs.traffic().stores, in.passes * regs.traffic().reloads};
    emit_epilogue(as, frame, in.kind);
    return counts;
}
