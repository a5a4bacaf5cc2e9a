// The generator of x86-64 code for the engine's native paths.
#include "engine/native_code.h"

#include <algorithm>
#include <cstring>

#include "code_memory.h"
#include "codegen_types.h"
#include "core/allocation.h"
#include "kind_drivers.h"

namespace {

constexpr int MAX_GROUPS = MAX_COPIES;

// The program for `groups` blocks, operation by operation interleaved, with
// for every operand and result the position where it is read next (the
// block words that the run hands back count as read at the end).
void expand(const BlockProgram& program, int groups, VInstr* code, int* first_use)
{
    int k = 0;
    for (int i = 0; i < program.length; ++i) {
        const ProgInstr& p = program.code[i];
        for (int g = 0; g < groups; ++g)
            code[k++] = {p.op, p.dst * groups + g, p.a * groups + g, p.b * groups + g, p.imm, i, 0, 0, 0};
    }
    const int count = k;
    int* last = first_use;
    for (int v = 0; v < program.regs * groups; ++v)
        last[v] = NEVER;
    for (int w = 0; w < program.words; ++w)
        for (int g = 0; g < groups; ++g)
            last[program.out_map[w] * groups + g] = count;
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

}  // namespace

bool native_available(NativeKind kind)
{
    if (!__builtin_cpu_supports("bmi2"))
        return false;
    return kind != NativeKind::DECRYPT_AVX2 || __builtin_cpu_supports("avx2");
}

NativeResult generate_native(const BlockProgram& program, NativeKind kind, int groups, NativeCode& out)
{
    out = {nullptr, 0, nullptr, 0, 0};
    if (!native_available(kind))
        return NativeResult::NO_CODE;
    if (kind == NativeKind::ENCRYPT_CHAIN)
        groups = 1;
    groups = std::clamp(groups, 1, MAX_GROUPS);

    const int count = program.length * groups;
    auto* code = static_cast<VInstr*>(core_alloc(static_cast<std::size_t>(count), sizeof(VInstr)));
    auto* first_use = static_cast<int*>(core_alloc(MAX_VALUES, sizeof(int)));
    // No operation takes more than about a hundred bytes with its loads and
    // spills, nor a block word more than fifty at the entry and the exit.
    const std::size_t data_size = (DATA_IMM + 4 * static_cast<std::size_t>(program.length) + 63) / 64 * 64;
    const std::size_t capacity = 4096 + 200 * static_cast<std::size_t>(count) +
                                 64 * static_cast<std::size_t>(program.words * groups);
    auto* image = static_cast<unsigned char*>(core_alloc(data_size + capacity, 1));
    NativeResult result = NativeResult::NO_MEMORY;
    if (code && first_use && image) {
        expand(program, groups, code, first_use);
        for (int i = 0; i < 32; ++i)
            std::memcpy(image + DATA_P + 4 * i, &program.P[i], 4);
        const std::uint32_t thirty_one = 31;
        std::memcpy(image + DATA_31, &thirty_one, 4);
        for (int i = 0; i < program.length; ++i)
            std::memcpy(image + DATA_IMM + 4 * i, &program.code[i].imm, 4);
        Assembler as{image + data_size, capacity, 0, data_size, false};
        generate_code(as, {program, kind, groups, code, count, first_use});
        result = NativeResult::NO_CODE;
        CodeMemory memory;
        if (!as.overflow && map_code(image, data_size + as.length, memory)) {
            out.pages = memory.pages;
            out.mapped = memory.size;
            out.entry = static_cast<unsigned char*>(memory.pages) + data_size;
            out.groups = groups;
            out.block_bytes = 4 * program.words;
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
