#include "program_plan.h"

#include <algorithm>
#include <cstring>

#include "core/func_tree.h"

namespace {

// TK is looked up only while all the tables together stay within three
// quarters of the 32 KiB first-level data cache: a key whose RK and TK
// tables took 61 KiB ran 17 % slower with its TK tables, keys of 8 to 17
// KiB of them ran 3 to 7 % faster. RK always gains from its table.
constexpr int TABLE_BUDGET = 24 * 1024 / TABLE_BYTES;

struct Lookups {
    bool rk, tk;
};

Lookups lookups(const BlockProgram& program, LookupTables tables)
{
    int rk = 0, tk = 0;
    for (int i = 0; i < program.length; ++i) {
        rk += program.code[i].op == PROG_RK ? 1 : 0;
        tk += program.code[i].op == PROG_TK ? 1 : 0;
    }
    switch (tables) {
    case LookupTables::NONE: return {false, false};
    case LookupTables::RK: return {true, false};
    case LookupTables::RK_AND_TK: return {true, rk + tk <= TABLE_BUDGET};
    }
    return {false, false};
}

bool looked_up(const Lookups& l, ProgOp op)
{
    return (op == PROG_RK && l.rk) || (op == PROG_TK && l.tk);
}

// The 32 words of a table in the data.
struct Table {
    unsigned char* at;
    std::uint32_t get(int n) const
    {
        std::uint32_t v;
        std::memcpy(&v, at + 4 * n, 4);
        return v;
    }
    void set(int n, std::uint32_t v) { std::memcpy(at + 4 * n, &v, 4); }
};

void fill(const BlockProgram& program, const VInstr& in, Table t)
{
    for (int n = 0; n < 32; ++n)
        t.set(n, in.op == PROG_RK ? r_shift(in.imm, static_cast<std::uint32_t>(n)) : program.P[n] ^ in.imm);
}

// An operation with a constant, applied to every word of a table.
void apply(const VInstr& in, Table t)
{
    for (int n = 0; n < 32; ++n) {
        const std::uint32_t v = t.get(n);
        switch (in.op) {
        case PROG_XI: t.set(n, v ^ in.imm); break;
        case PROG_AI: t.set(n, v + in.imm); break;
        case PROG_MI: t.set(n, v * in.imm + 1); break;
        case PROG_RI: t.set(n, r_shift(v, in.imm)); break;
        case PROG_SK: t.set(n, in.imm - v); break;
        case PROG_X:
        case PROG_M:
        case PROG_A:
        case PROG_S:
        case PROG_T:
        case PROG_R:
        case PROG_TK:
        case PROG_RK:
        case PROG_MIX_X:
        case PROG_MIX_A:
        case PROG_MIX_S:
        case PROG_END: break;  // merge() takes none of them into a table
        }
    }
}

// True when no operation after `from` up to `to` (excluded) reads or writes
// the value.
bool untouched(const VInstr* code, int from, int to, int value)
{
    for (int j = from + 1; j < to; ++j) {
        const VInstr& in = code[j];
        if (in.dst == value || (reads_a(in.op) && in.a == value) || (reads_b(in.op) && in.b == value))
            return false;
    }
    return true;
}

// The operand of an operation with a constant: its a, or its b for SK.
int single_operand(const VInstr& in)
{
    switch (in.op) {
    case PROG_XI:
    case PROG_AI:
    case PROG_MI:
    case PROG_RI: return in.a;
    case PROG_SK: return in.b;
    case PROG_X:
    case PROG_M:
    case PROG_A:
    case PROG_S:
    case PROG_T:
    case PROG_R:
    case PROG_TK:
    case PROG_RK:
    case PROG_MIX_X:
    case PROG_MIX_A:
    case PROG_MIX_S:
    case PROG_END: return -1;
    }
    return -1;
}

// Two operations with a constant in a row as one: first (a lookup, or an
// AI, XI or SK) and the reader of its result. False when they do not go
// together.
bool merge(VInstr& first, const VInstr& reader, unsigned char* data)
{
    const std::uint32_t i1 = first.imm, i2 = reader.imm;
    if (first.table != 0) {
        apply(reader, Table{data + first.table});
        return true;
    }
    const int op1 = first.op, op2 = reader.op;
    if (op1 == PROG_AI && op2 == PROG_AI) {
        first.imm = i1 + i2;  // x + i1 + i2
    } else if (op1 == PROG_XI && op2 == PROG_XI) {
        first.imm = i1 ^ i2;
    } else if (op1 == PROG_SK && op2 == PROG_AI) {
        first.imm = i1 + i2;  // (i1 - x) + i2
    } else if (op1 == PROG_SK && op2 == PROG_SK) {
        first = {PROG_AI, first.dst, first.b, 0, i2 - i1, first.source, 0, 0, false, 0, 0, 0};  // i2 - (i1 - x)
    } else if (op1 == PROG_AI && op2 == PROG_SK) {
        first = {PROG_SK, first.dst, 0, first.a, i2 - i1, first.source, 0, 0, false, 0, 0, 0};  // i2 - (x + i1)
    } else {
        return false;
    }
    return true;
}

// The reader of a result that takes nothing else, when it is an operation
// with a constant, goes into the operation that made the result, which then
// writes the reader's result. Marks the reader removed (PROG_END); true when
// one was.
bool fold_reader(VInstr* code, int i, unsigned char* data, int count)
{
    VInstr& first = code[i];
    const int k = first.next_d;
    if (k >= count || (first.table == 0 && first.op != PROG_AI && first.op != PROG_XI && first.op != PROG_SK))
        return false;
    VInstr& reader = code[k];
    if (single_operand(reader) != first.dst || (reader.op == PROG_SK ? reader.next_b : reader.next_a) != NEVER ||
        !untouched(code, i, k, reader.dst))
        return false;
    const int dst = reader.dst;
    if (!merge(first, reader, data))
        return false;
    first.dst = dst;
    reader.op = PROG_END;
    return true;
}

void compact(VInstr* code, int& count)
{
    int k = 0;
    for (int i = 0; i < count; ++i)
        if (code[i].op != PROG_END)
            code[k++] = code[i];
    count = k;
}

// The + 1 of a product read once, by an AI, goes into that AI's immediate;
// read once by an A or S that meets a looked-up result read only there, it
// goes into the table. (Into an A of another operand it would make a
// three-part lea, a cycle slower when the other operand comes last:
// measured slower on a narrow-block key.)
void fold_increments(VInstr* code, int count, unsigned char* data, int values)
{
    int written[MAX_VALUES];  // where each value was last written, -1 for before the block
    for (int v = 0; v < values; ++v)
        written[v] = -1;
    for (int k = 0; k < count; ++k) {
        VInstr& in = code[k];
        if (in.op == PROG_AI) {
            const int m = written[in.a];
            if (m >= 0 && (code[m].op == PROG_M || code[m].op == PROG_MI) && code[m].next_d == k &&
                in.next_a == NEVER) {
                ++in.imm;
                code[m].fold = true;
            }
        } else if ((in.op == PROG_A || in.op == PROG_S) && in.a != in.b && in.next_a == NEVER && in.next_b == NEVER) {
            const int da = written[in.a], db = written[in.b];
            for (int side = 0; side < 2; ++side) {
                const int m = side == 0 ? da : db, t = side == 0 ? db : da;
                if (m < 0 || t < 0 || (code[m].op != PROG_M && code[m].op != PROG_MI) || code[m].fold ||
                    code[m].next_d != k || code[t].table == 0 || code[t].next_d != k)
                    continue;
                // (m + 1) + t = m + (t + 1); (m + 1) - t = m - (t - 1);
                // t - (m + 1) = (t - 1) - m.
                Table table{data + code[t].table};
                const std::uint32_t delta = in.op == PROG_A ? 1u : 0xFFFFFFFFu;
                for (int n = 0; n < 32; ++n)
                    table.set(n, table.get(n) + delta);
                code[m].fold = true;
                break;
            }
        }
        written[in.dst] = k;
    }
}

}  // namespace

void fold_lookup_increments(VInstr* code, int count, int values)
{
    int written[MAX_VALUES];  // where each value was last written, -1 for before the block
    for (int v = 0; v < values; ++v)
        written[v] = -1;
    for (int k = 0; k < count; ++k) {
        VInstr& in = code[k];
        const bool from_p = in.op == PROG_T || (in.op == PROG_TK && in.table == 0);
        const int m = from_p ? written[in.b] : -1;
        if (m >= 0 && (code[m].op == PROG_M || code[m].op == PROG_MI) && !code[m].fold && code[m].next_d == k &&
            in.next_b == NEVER && !(in.op == PROG_T && in.a == in.b)) {
            code[m].fold = true;
            in.fold = true;
        }
        written[in.dst] = k;
    }
}

void link_uses(const BlockProgram& program, int copies, VInstr* code, int count, int* first_use)
{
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

int table_count(const BlockProgram& program, LookupTables tables)
{
    const Lookups l = lookups(program, tables);
    int n = 0;
    for (int i = 0; i < program.length; ++i)
        n += looked_up(l, program.code[i].op) ? 1 : 0;
    return n;
}

int plan_program(const BlockProgram& program, VInstr* code, int count, LookupTables tables, unsigned char* data,
                 int first)
{
    int uses[MAX_VALUES];
    const Lookups l = lookups(program, tables);
    int table = first;
    for (int i = 0; i < count; ++i)
        if (looked_up(l, code[i].op)) {
            code[i].table = table;
            fill(program, code[i], Table{data + table});
            table += TABLE_BYTES;
        }
    for (bool folded = true; folded;) {
        folded = false;
        for (int i = 0; i < count; ++i)
            if (code[i].op != PROG_END && fold_reader(code, i, data, count))
                folded = true;
        compact(code, count);
        link_uses(program, 1, code, count, uses);
    }
    fold_increments(code, count, data, program.regs);
    return count;
}

namespace {

bool is_lookup(ProgOp op)
{
    return op == PROG_T || op == PROG_TK;
}

// The last operation from `from` on that looks up `index` again before it
// is written (`from` itself when none does).
int last_sharer(const VInstr* code, int count, int from, int index)
{
    int last = from;
    if (code[from].dst == index)
        return last;
    for (int j = from + 1; j < count; ++j) {
        if (is_lookup(code[j].op) && code[j].b == index)
            last = j;
        if (code[j].dst == index)
            break;
    }
    return last;
}

}  // namespace

int share_lookups(const BlockProgram& program, const VInstr* code, int count, VInstr* out, int& regs)
{
    int shared_by[MAX_PROGRAM_REGS];  // the register that holds the lookup of an index, -1 for none
    int free_after[MAX_PROGRAM_REGS];  // a new register's last read
    for (int r = 0; r < MAX_PROGRAM_REGS; ++r)
        shared_by[r] = -1, free_after[r] = -1;
    const int first_new = regs;
    int k = 0;
    for (int i = 0; i < count; ++i) {
        VInstr in = code[i];
        if (is_lookup(in.op) && shared_by[in.b] < 0) {
            const int last = last_sharer(code, count, i, in.b);
            int r = first_new;
            while (r < MAX_PROGRAM_REGS && free_after[r] >= i)
                ++r;
            if (last > i && r < MAX_PROGRAM_REGS) {
                out[k++] = {PROG_TK, r, 0, in.b, 0, in.source, 0, 0, false, 0, 0, 0};
                shared_by[in.b] = r;
                free_after[r] = last;
                regs = std::max(regs, r + 1);
            }
        }
        if (is_lookup(in.op) && shared_by[in.b] >= 0) {
            const int r = shared_by[in.b];
            in = in.op == PROG_T ? VInstr{PROG_X, in.dst, in.a, r, 0, in.source, 0, 0, false, 0, 0, 0}
                                 : VInstr{PROG_XI, in.dst, r, 0, in.imm, in.source, 0, 0, false, 0, 0, 0};
            // The group ends with its last lookup, at the latest where the
            // index is written.
            if (free_after[r] == i)
                shared_by[code[i].b] = -1;
        }
        out[k++] = in;
    }
    BlockProgram widened = program;
    widened.regs = regs;
    int uses[MAX_VALUES];
    link_uses(widened, 1, out, k, uses);
    return k;
}
