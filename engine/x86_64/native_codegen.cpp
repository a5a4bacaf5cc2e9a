// The generator of x86-64 code for the engine's native paths.
#include "engine/native_code.h"

#include <algorithm>
#include <cstring>

#include "code_memory.h"
#include "codegen_types.h"
#include "core/allocation.h"
#include "kind_drivers.h"

namespace {

// The copies of the program (codegen_types.h) for a run of `blocks` blocks.
int copies_for(NativeKind kind, int blocks)
{
    if (kind == NativeKind::ENCRYPT_CHAIN)
        return 1;
    const int copies = kind == NativeKind::DECRYPT_AVX2 ? blocks / 8 : blocks;
    return std::clamp(copies, 1, MAX_COPIES);
}

// The program for `copies` copies, operation by operation interleaved, with
// for every operand and result the position where it is read next (the
// block words that the run hands back count as read at the end).
void expand(const BlockProgram& program, int copies, bool tables, VInstr* code, int* first_use)
{
    int k = 0;
    int table = data_tables(program.length);
    for (int i = 0; i < program.length; ++i) {
        const ProgInstr& p = program.code[i];
        const bool looked_up = tables && p.op == PROG_RK;
        for (int c = 0; c < copies; ++c)
            code[k++] = {p.op, p.dst * copies + c, p.a * copies + c, p.b * copies + c, p.imm, i, looked_up ? table : 0,
                         false, 0, 0, 0};
        if (looked_up)
            table += R_TABLE_BYTES;
    }
    const int count = k;
    int* last = first_use;
    for (int v = 0; v < program.regs * copies; ++v)
        last[v] = NEVER;
    for (int w = 0; w < program.words; ++w)
        for (int c = 0; c < copies; ++c)
            last[program.out_map[w] * copies + c] = count;
    for (int i = count - 1; i >= 0; --i) {
        VInstr& in = code[i];
        in.next_d = last[in.dst];
        last[in.dst] = NEVER;
        in.next_a = reads_a(in.op) ? last[in.a] : NEVER;
        in.next_b = reads_b(in.op) ? last[in.b] : NEVER;
        if (reads_a(in.op))
            last[in.a] = i;
        if (reads_b(in.op))
            last[in.b] = i;
    }
}

// The + 1 of a product read once, by an AI, goes into that AI's immediate.
// (Into an A it would make a three-part lea, a cycle slower when the other
// operand comes last: measured slower on a narrow-block key.) The scalar
// code only: the vector code broadcasts its immediates from the data.
void fold_increments(VInstr* code, int count)
{
    for (int i = 0; i < count; ++i) {
        VInstr& m = code[i];
        if ((m.op != PROG_M && m.op != PROG_MI) || m.next_d >= count)
            continue;
        VInstr& add = code[m.next_d];
        if (add.op == PROG_AI && add.a == m.dst && add.next_a == NEVER) {
            ++add.imm;
            m.fold = true;
        }
    }
}

// Whether the scalar code looks R with a constant left operand up in a
// table: three instructions for six, but a load on the way from the count to
// the result. A program of only a few operations per round waits on that
// way: the table made a program of two operations per round (an R and the
// mix) half again as slow, and programs of ten or more operations per round
// faster.
bool use_r_tables(const BlockProgram& program, NativeKind kind)
{
    if (kind == NativeKind::DECRYPT_AVX2)
        return false;
    const auto rounds = std::count_if(program.code, program.code + program.length, [](const ProgInstr& p) {
        return p.op == PROG_MIX_X || p.op == PROG_MIX_A || p.op == PROG_MIX_S;
    });
    return program.length >= 4 * rounds;
}

}  // namespace

bool native_available(NativeKind kind)
{
    if (!__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("bmi2"))
        return false;
    return kind != NativeKind::DECRYPT_AVX2 || __builtin_cpu_supports("avx2");
}

NativeResult generate_native(const BlockProgram& program, NativeKind kind, int blocks, NativeCode& out)
{
    out = {nullptr, 0, nullptr, 0, 0, 0, {0, 0, 0, 0, 0}};
    if (!native_available(kind))
        return NativeResult::NO_CODE;
    const int copies = copies_for(kind, blocks);

    const int count = program.length * copies;
    auto* code = static_cast<VInstr*>(core_alloc(static_cast<std::size_t>(count), sizeof(VInstr)));
    auto* first_use = static_cast<int*>(core_alloc(MAX_VALUES, sizeof(int)));
    // No operation takes more than about a hundred bytes with its loads and
    // spills, nor a block word more than fifty at the entry and the exit.
    const bool tables = use_r_tables(program, kind);
    const auto rk = static_cast<std::size_t>(
        std::count_if(program.code, program.code + program.length, [](const ProgInstr& p) { return p.op == PROG_RK; }));
    const std::size_t data_size =
        static_cast<std::size_t>(data_tables(program.length)) + (tables ? R_TABLE_BYTES * rk : 0);
    const std::size_t capacity = 4096 + 200 * static_cast<std::size_t>(count) +
                                 64 * static_cast<std::size_t>(program.words * copies);
    auto* image = static_cast<unsigned char*>(core_alloc(data_size + capacity, 1));
    NativeResult result = NativeResult::NO_MEMORY;
    if (code && first_use && image) {
        expand(program, copies, tables, code, first_use);
        if (kind != NativeKind::DECRYPT_AVX2)
            fold_increments(code, count);
        for (int i = 0; i < 32; ++i)
            std::memcpy(image + DATA_P + 4 * i, &program.P[i], 4);
        const std::uint32_t thirty_one = 31;
        std::memcpy(image + DATA_31, &thirty_one, 4);
        unsigned char* table = image + data_tables(program.length);
        for (int i = 0; i < program.length; ++i) {
            const std::uint32_t imm = program.code[i].imm;
            std::memcpy(image + DATA_IMM + 4 * i, &imm, 4);
            if (!tables || program.code[i].op != PROG_RK)
                continue;
            for (std::uint32_t n = 0; n < 32; ++n, table += 4) {
                const std::uint32_t r = imm << n | imm >> (31 - n);
                std::memcpy(table, &r, 4);
            }
        }
        Assembler as{image + data_size, capacity, 0, data_size, false};
        const NativeCounts counts = generate_code(as, {program, kind, copies, code, count, first_use});
        result = NativeResult::NO_CODE;
        CodeMemory memory;
        if (!as.overflow && map_code(image, data_size + as.length, memory)) {
            out.pages = memory.pages;
            out.mapped = memory.size;
            out.entry = static_cast<unsigned char*>(memory.pages) + data_size;
            out.interleaved = kind == NativeKind::DECRYPT_SCALAR ? copies : 1;
            out.lanes = kind == NativeKind::DECRYPT_AVX2 ? 8 * copies : 0;
            out.block_bytes = 4 * program.words;
            out.counts = counts;
            out.counts.code_bytes = static_cast<int>(as.length);
            result = NativeResult::DONE;
        }
    }
    core_free(image);
    core_free(first_use);
    core_free(code);
    return result;
}

void free_native(NativeCode& code)
{
    CodeMemory memory{code.pages, code.mapped};
    unmap_code(memory);
    code.pages = nullptr;
    code.mapped = 0;
    code.entry = nullptr;
}

namespace {

template <typename Function>
Function entry_of(const NativeCode& code)
{
    Function f;
    static_assert(sizeof f == sizeof code.entry);
    std::memcpy(&f, &code.entry, sizeof f);
    return f;
}

}  // namespace

void run_native_encrypt(const NativeCode& code, unsigned char* blocks, std::size_t count, const std::uint32_t* prev)
{
    if (count == 0)
        return;
    using Function = void (*)(unsigned char*, const std::uint32_t*, unsigned char*);
    entry_of<Function>(code)(blocks, prev, blocks + count * static_cast<std::size_t>(code.block_bytes));
}

void run_native_decrypt(const NativeCode& code, const unsigned char* stored, const std::uint32_t* prev,
                        unsigned char* plain, std::size_t count)
{
    if (count == 0)
        return;
    using Function = void (*)(const unsigned char*, const std::uint32_t*, unsigned char*, const unsigned char*);
    entry_of<Function>(code)(stored, prev, plain, stored + count * static_cast<std::size_t>(code.block_bytes));
}

void run_native_decrypt_lanes(const NativeCode& code, const std::uint32_t* in, std::uint32_t* out)
{
    using Function = void (*)(const void*, const std::uint32_t*, std::uint32_t*);
    entry_of<Function>(code)(nullptr, in, out);
}
