// The generator of x86-64 code for the engine's native paths.
#include "engine/compiler/native_code.h"

#include <algorithm>
#include <cstring>

#include "avx512_support.h"
#include "chain_schedule.h"
#include "code_memory.h"
#include "codegen_types.h"
#include "core/allocation.h"
#include "core/cpu_features.h"
#include "kind_drivers.h"
#include "program_plan.h"

namespace {

bool extensions_held_back = false;

// Whether the code of the kind takes VBMI2's double shifts.
bool double_shifts(NativeKind kind)
{
    return lane_kind_512(kind) && vbmi2_usable() && !extensions_held_back;
}

// The copies of the program (codegen_types.h) for a run of `blocks` blocks.
int copies_for(NativeKind kind, int blocks)
{
    if (kind == NativeKind::ENCRYPT_CHAIN)
        return 1;
    const int copies = block_lane_kind(kind) ? blocks / vector_blocks(kind) : blocks;
    return std::clamp(copies, 1, MAX_COPIES);
}

// One copy of the program as the generator takes it.
void take_program(const BlockProgram& program, VInstr* code)
{
    for (int i = 0; i < program.length; ++i) {
        const ProgInstr& p = program.code[i];
        code[i] = {p.op, p.dst, p.a, p.b, p.imm, i, 0, 0, false, 0, 0, 0};
    }
}

// The planned program for `copies` copies, operation by operation
// interleaved, linked.
void expand(const BlockProgram& program, const VInstr* plan, int planned, int copies, VInstr* code, int* first_use)
{
    int k = 0;
    for (int i = 0; i < planned; ++i)
        for (int c = 0; c < copies; ++c) {
            code[k] = plan[i];
            code[k].dst = plan[i].dst * copies + c;
            code[k].a = plan[i].a * copies + c;
            code[k].b = plan[i].b * copies + c;
            ++k;
        }
    link_uses(program, copies, code, k, first_use);
}

// Where the lane code's constants lie: each fills a vector of the AVX2
// code, and is one word that the AVX-512 code broadcasts.
struct ConstantLayout {
    int bytes;  // of each constant
    int ones;   // where -1 lies, after 31
    int first;  // where the operations' constants start
};

ConstantLayout constant_layout(NativeKind kind)
{
    if (lane_kind_512(kind))
        return {BROADCAST_BYTES, DATA_ONES_512, DATA_CONSTANTS_512};
    return {VECTOR_BYTES, DATA_ONES, DATA_CONSTANTS};
}

// The words of one vector constant: `value` in all its words.
void fill_vector(unsigned char* p, std::uint32_t value, int bytes)
{
    for (int lane = 0; lane < bytes / 4; ++lane)
        std::memcpy(p + 4 * lane, &value, 4);
}

// The vector code's constants: 31 and -1, then one for each operation of the
// plan that takes a constant, shared by its copies (RI's count goes into its
// shifts, a lookup alone and a table have none).
void place_constants(unsigned char* data, VInstr* code, int count, int copies, ConstantLayout layout)
{
    fill_vector(data + DATA_31, 31, layout.bytes);
    fill_vector(data + layout.ones, ~0u, layout.bytes);
    int at = layout.first;
    for (int i = 0; i < count; i += copies) {
        if (!takes_constant(code[i].op) || (code[i].op == PROG_TK && code[i].imm == 0) || code[i].table != 0)
            continue;
        fill_vector(data + at, code[i].imm, layout.bytes);
        for (int c = 0; c < copies; ++c)
            code[i + c].constant = at;
        at += layout.bytes;
    }
}

// Which operations with a constant left operand the code looks up in a
// table of their results. The scalar code: RK and TK, one to three
// instructions for six, but a load on the way from the count to the result.
// A program of only a few operations per round waits on that way: the table
// made a program of two operations per round (an R and the mix) half again
// as slow, and programs of ten or more operations per round faster. The
// AVX-512 lane code: RK, a load and a permutation of the table's two halves
// for six instructions, and no longer a way (the table's load waits on
// nothing); its TK is one permutation of P's registers already.
LookupTables lookup_tables(const BlockProgram& program, NativeKind kind)
{
    if (lane_kind_512(kind))
        return LookupTables::RK;
    if (block_lane_kind(kind) || program.length < 4 * program.rounds)
        return LookupTables::NONE;
    return LookupTables::RK_AND_TK;
}

// The constants of a program's vector code: no more than the program has,
// since the plan only merges operations.
std::size_t constant_count(const BlockProgram& program)
{
    return static_cast<std::size_t>(
        std::count_if(program.code, program.code + program.length, [](const ProgInstr& p) { return takes_constant(p.op); }));
}

// Where the AVX-512 lane code's tables start: after its constants, on a
// boundary of 64 bytes, so that each half of a table is one line of the
// cache (the data starts a page).
int lane_tables_at(const BlockProgram& program)
{
    const std::size_t end = DATA_CONSTANTS_512 + BROADCAST_BYTES * constant_count(program);
    return static_cast<int>((end + LANE_TABLE_ALIGN - 1) / LANE_TABLE_ALIGN * LANE_TABLE_ALIGN);
}

// Where the tables start in the data.
int tables_at(const BlockProgram& program, NativeKind kind)
{
    return lane_kind_512(kind) ? lane_tables_at(program) : DATA_TABLES;
}

// The bytes of data in front of the code: P (eight times over for the
// scalar code), then the scalar code's tables or the vector code's constants
// and the AVX-512 code's tables.
std::size_t data_bytes(const BlockProgram& program, NativeKind kind, LookupTables tables)
{
    const auto table_bytes = static_cast<std::size_t>(TABLE_BYTES * table_count(program, tables));
    if (lane_kind_512(kind))
        return static_cast<std::size_t>(lane_tables_at(program)) + table_bytes;
    if (!block_lane_kind(kind))
        return DATA_TABLES + table_bytes;
    const ConstantLayout layout = constant_layout(kind);
    return static_cast<std::size_t>(layout.first) + static_cast<std::size_t>(layout.bytes) * constant_count(program);
}

// Room for the plan of one copy: the lookups that the vector code shares
// add operations (program_plan.h).
std::size_t plan_room(const BlockProgram& program)
{
    return 2 * static_cast<std::size_t>(program.length) + 1;
}

// The plan of one copy of the program for the kind, into plan (plan_room,
// linked); the tables go into image, and regs gets the
// registers that the plan uses. Returns the operations planned, -1 when the
// heap runs out.
int plan_copy(const BlockProgram& program, NativeKind kind, VInstr* plan, unsigned char* image, int& regs)
{
    int first_use[MAX_VALUES];
    take_program(program, plan);
    link_uses(program, 1, plan, program.length, first_use);
    // The vector code takes the same merges of operations with a constant
    // and the same + 1 folded into an AI or a table.
    const int planned =
        plan_program(program, plan, program.length, lookup_tables(program, kind), image, tables_at(program, kind));
    regs = program.regs;
    if (!block_lane_kind(kind)) {
        fold_lookup_increments(plan, planned, program.regs);
        return planned;
    }
    auto* shared = static_cast<VInstr*>(core_alloc(plan_room(program), sizeof(VInstr)));
    if (!shared)
        return -1;
    const int count = share_lookups(program, plan, planned, shared, regs);
    std::memcpy(plan, shared, static_cast<std::size_t>(count) * sizeof(VInstr));
    core_free(shared);
    return count;
}

// The room for the code of `copies` of the program: no operation takes more
// than about a hundred bytes with its loads and spills, nor a block word
// more than seventy at the entry and the exit for each of `groups` groups of
// eight blocks that the lane code moves.
std::size_t code_capacity(const BlockProgram& program, int copies, int groups)
{
    return 4096 + 200 * static_cast<std::size_t>(program.length * copies) +
           128 * static_cast<std::size_t>(program.words * groups);
}

// P's words in the image's data, `words` of them (P over and over).
void store_p(const BlockProgram& program, int words, unsigned char* image)
{
    for (int i = 0; i < words; ++i)
        std::memcpy(image + DATA_P + 4 * i, &program.P[i % 32], 4);
}

}  // namespace

bool native_available(NativeKind kind)
{
    if (!cpu_has(CpuFeature::BMI))
        return false;
    const bool vector = block_lane_kind(kind) || kind == NativeKind::ENCRYPT_GROUPED;
    // The AVX-512 code moves its blocks between the layouts with AVX2.
    if (lane_kind_512(kind) && !avx512_usable())
        return false;
    return !vector || cpu_has(CpuFeature::AVX2);
}

NativeResult generate_native(const BlockProgram& program, NativeKind kind, int blocks, NativeCode& out)
{
    out = NativeCode{};
    // The code that loops over the passes is made from the description.
    if (!native_available(kind) || kind == NativeKind::ENCRYPT_PASSES)
        return NativeResult::NO_CODE;
    const int copies = copies_for(kind, blocks);

    auto* plan = static_cast<VInstr*>(core_alloc(plan_room(program), sizeof(VInstr)));
    auto* code = static_cast<VInstr*>(core_alloc(plan_room(program) * static_cast<std::size_t>(copies), sizeof(VInstr)));
    auto* first_use = static_cast<int*>(core_alloc(MAX_VALUES, sizeof(int)));
    const LookupTables tables = lookup_tables(program, kind);
    const bool vector = block_lane_kind(kind);
    const std::size_t data_size = data_bytes(program, kind, tables);
    const int groups = copies * (block_lane_kind(kind) ? vector_blocks(kind) / 8 : 1);
    const std::size_t capacity = code_capacity(program, copies, groups);
    auto* image = static_cast<unsigned char*>(core_alloc(data_size + capacity, 1));
    NativeResult result = NativeResult::NO_MEMORY;
    if (plan && code && first_use && image) {
        store_p(program, vector ? 32 : SCALAR_P_WORDS, image);
        // The plan's registers, those of its shared lookups included.
        BlockProgram planned_program = program;
        const int planned = plan_copy(program, kind, plan, image, planned_program.regs);
        if (planned >= 0)
            expand(planned_program, plan, planned, copies, code, first_use);
        // The schedule keeps its state where the code will go (its pages
        // are touched anyway: fresh pages cost more than the schedule), and
        // the new order in the plan, which expand has copied.
        if (planned >= 0 && kind == NativeKind::ENCRYPT_CHAIN && chain_schedule_bytes(planned) <= capacity)
            schedule_chain(planned_program, code, planned, first_use, encrypt_registers(), plan, image + data_size);
        const int count = planned * copies;
        if (vector && planned >= 0)
            place_constants(image, code, count, copies, constant_layout(kind));
        Assembler as{image + data_size, capacity, 0, data_size, false};
        const NativeCounts counts =
            planned >= 0 ? generate_code(as, {planned_program, kind, copies, code, count, first_use, double_shifts(kind)})
                         : NativeCounts{};
        result = planned >= 0 ? NativeResult::NO_CODE : NativeResult::NO_MEMORY;
        if (planned >= 0 && !as.overflow && map_generated(image, data_size, as.length, counts, out)) {
            out.interleaved = kind == NativeKind::DECRYPT_SCALAR ? copies : 1;
            out.lanes = vector ? vector_blocks(kind) * copies : 0;
            out.block_bytes = 4 * program.words;
            result = NativeResult::DONE;
        }
    }
    core_free(image);
    core_free(first_use);
    core_free(code);
    core_free(plan);
    return result;
}

namespace {

// The passes' programs and their plans, for the code that loops over them.
struct PassPlans {
    const BlockProgram* programs;
    int passes;
    std::size_t room;      // plan_room of each
    VInstr* plans;         // pass p's from p * room
    unsigned char* data;   // pass p's tables from p * table_bytes, each from PASS_TABLES on
    int table_bytes;
    int planned;           // operations of each plan
};

// Plans every pass; false when they differ in more than their immediates
// (and the contents of their tables): the same operations on the same
// registers, the same folds, the same tables.
bool plan_passes(PassPlans& p)
{
    const BlockProgram& first = p.programs[0];
    const LookupTables tables = lookup_tables(first, NativeKind::ENCRYPT_CHAIN);
    for (int pass = 0; pass < p.passes; ++pass) {
        const BlockProgram& program = p.programs[pass];
        if (program.length != first.length || program.regs != first.regs ||
            std::memcmp(program.out_map, first.out_map, sizeof first.out_map) != 0 ||
            table_count(program, tables) != table_count(first, tables))
            return false;
        VInstr* plan = p.plans + static_cast<std::size_t>(pass) * p.room;
        int first_use[MAX_VALUES];
        take_program(program, plan);
        link_uses(program, 1, plan, program.length, first_use);
        const int planned = plan_program(program, plan, program.length, tables,
                                         p.data + static_cast<std::size_t>(pass) * p.table_bytes, PASS_TABLES);
        if (pass == 0)
            p.planned = planned;
        if (planned != p.planned)
            return false;
        for (int i = 0; i < planned; ++i) {
            const VInstr& x = plan[i];
            const VInstr& y = p.plans[i];
            if (x.op != y.op || x.dst != y.dst || x.a != y.a || x.b != y.b || x.fold != y.fold || x.table != y.table)
                return false;
        }
    }
    return true;
}

// The operations of the first plan whose immediate differs from pass to
// pass read it from the pass's data, after its tables: their `constant`
// is set. Returns the bytes of one pass's data.
int place_pass_constants(PassPlans& p)
{
    int at = p.table_bytes;
    for (int i = 0; i < p.planned; ++i) {
        VInstr& in = p.plans[i];
        if (in.table != 0 || !(takes_constant(in.op) || in.op == PROG_RI))
            continue;
        bool differs = false;
        for (int pass = 1; pass < p.passes; ++pass)
            differs = differs || p.plans[static_cast<std::size_t>(pass) * p.room + i].imm != in.imm;
        if (!differs)
            continue;
        in.constant = at;
        at += 4 * (in.op == PROG_RI ? PASS_COUNT_WORDS : 1);
    }
    return (at + 63) / 64 * 64;
}

// Each pass's data in the image from DATA_TABLES on, pass_bytes apart: its
// tables, then its immediates (an R's count as its PASS_COUNT_WORDS words).
void fill_pass_data(const PassPlans& p, int pass_bytes, unsigned char* image)
{
    for (int pass = 0; pass < p.passes; ++pass) {
        unsigned char* data = image + DATA_TABLES + static_cast<std::size_t>(pass) * pass_bytes;
        std::memcpy(data, p.data + static_cast<std::size_t>(pass) * p.table_bytes,
                    static_cast<std::size_t>(p.table_bytes));
        for (int i = 0; i < p.planned; ++i) {
            const VInstr& in = p.plans[i];
            if (in.constant == 0)
                continue;
            const std::uint32_t imm = p.plans[static_cast<std::size_t>(pass) * p.room + i].imm;
            const std::uint32_t words[PASS_COUNT_WORDS] = {imm, 31 - imm, 1u << (imm & 31)};
            std::memcpy(data + in.constant, words, in.op == PROG_RI ? sizeof words : 4);
        }
    }
}

NativeResult pass_loop_code(const BlockProgram* programs, int passes, NativeCode& out)
{
    const BlockProgram& first = programs[0];
    const LookupTables tables = lookup_tables(first, NativeKind::ENCRYPT_CHAIN);
    PassPlans p{programs, passes, plan_room(first), nullptr, nullptr,
                PASS_TABLES + TABLE_BYTES * table_count(first, tables), 0};
    const std::size_t all = p.room * static_cast<std::size_t>(passes);
    p.plans = static_cast<VInstr*>(core_alloc(all, sizeof(VInstr)));
    p.data = static_cast<unsigned char*>(core_alloc(static_cast<std::size_t>(passes), p.table_bytes));
    auto* code = static_cast<VInstr*>(core_alloc(p.room, sizeof(VInstr)));
    auto* first_use = static_cast<int*>(core_alloc(MAX_VALUES, sizeof(int)));
    unsigned char* image = nullptr;
    NativeResult result = NativeResult::NO_MEMORY;
    if (p.plans && p.data && code && first_use) {
        result = NativeResult::NO_CODE;
        if (plan_passes(p)) {
            const int pass_bytes = place_pass_constants(p);
            const std::size_t data_size = DATA_TABLES + static_cast<std::size_t>(passes) * pass_bytes;
            const std::size_t capacity = code_capacity(first, 1, 1);
            image = static_cast<unsigned char*>(core_alloc(data_size + capacity, 1));
            result = NativeResult::NO_MEMORY;
            if (image) {
                store_p(first, SCALAR_P_WORDS, image);
                fill_pass_data(p, pass_bytes, image);
                expand(first, p.plans, p.planned, 1, code, first_use);
                Assembler as{image + data_size, capacity, 0, data_size, false};
                const NativeCounts counts = generate_code(
                    as, {first, NativeKind::ENCRYPT_PASSES, 1, code, p.planned, first_use, false, passes, pass_bytes});
                result = NativeResult::NO_CODE;
                if (!as.overflow && map_generated(image, data_size, as.length, counts, out)) {
                    out.interleaved = 1;
                    out.block_bytes = 4 * first.words;
                    result = NativeResult::DONE;
                }
            }
        }
    }
    core_free(image);
    core_free(first_use);
    core_free(code);
    core_free(p.data);
    core_free(p.plans);
    return result;
}

}  // namespace

NativeResult generate_pass_loop(const CipherDesc& desc, NativeCode& out)
{
    out = NativeCode{};
    if (!native_available(NativeKind::ENCRYPT_PASSES))
        return NativeResult::NO_CODE;
    auto* programs = static_cast<BlockProgram*>(core_alloc(static_cast<std::size_t>(desc.passes), sizeof(BlockProgram)));
    NativeResult result = NativeResult::NO_MEMORY;
    int compiled = 0;
    if (programs) {
        while (compiled < desc.passes && compile_pass(desc, compiled, native_costs(), programs[compiled]))
            ++compiled;
        if (compiled == desc.passes)
            result = pass_loop_code(programs, desc.passes, out);
        for (int pass = 0; pass < compiled; ++pass)
            free_program(programs[pass]);
    }
    core_free(programs);
    return result;
}

int plan_native(const BlockProgram& program, NativeKind kind, NativePlanOp* ops)
{
    auto* plan = static_cast<VInstr*>(core_alloc(plan_room(program), sizeof(VInstr)));
    auto* image = static_cast<unsigned char*>(
        core_alloc(data_bytes(program, kind, lookup_tables(program, kind)), 1));
    int planned = -1;
    if (plan && image) {
        int regs = 0;
        planned = plan_copy(program, kind, plan, image, regs);
        for (int i = 0; i < planned; ++i) {
            const VInstr& in = plan[i];
            ops[i] = {in.op, in.dst, in.a, in.b, in.fold, in.table != 0};
        }
    }
    core_free(image);
    core_free(plan);
    return planned;
}

void hold_back_lane_extensions(bool hold)
{
    extensions_held_back = hold;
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

void run_native_lanes(const NativeCode& code, const unsigned char* in, const unsigned char* prev,
                      unsigned char* out)
{
    using Function = void (*)(const unsigned char*, const unsigned char*, unsigned char*);
    entry_of<Function>(code)(in, prev, out);
}
