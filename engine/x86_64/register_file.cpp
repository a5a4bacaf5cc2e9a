#include "register_file.h"

#include "x86_op_facts.h"

RegisterFile::RegisterFile(Assembler& as, const Frame& frame, const int* regs, int count, ValueRegs kind, int values)
    : as_(as), frame_(frame), count_(count), kind_(kind), values_(values)
{
    for (int i = 0; i < count; ++i)
        regs_[i] = regs[i];
}

void RegisterFile::reset()
{
    for (int v = 0; v < values_; ++v) {
        register_of_[v] = -1;
        dirty_[v] = false;
        at_input_[v] = false;
        has_output_[v] = false;
        written_[v] = false;
        next_[v] = NEVER;
    }
    for (int p = 0; p < MAX_REGS; ++p) {
        value_in_[p] = -1;
        pinned_[p] = false;
    }
}

void RegisterFile::set_input(int value, const Mem& home, int next)
{
    at_input_[value] = true;
    input_[value] = home;
    next_[value] = next;
}

// All outputs share one end_, so every call must pass the same end.
void RegisterFile::set_output(int value, const Mem& place, int end)
{
    has_output_[value] = true;
    output_[value] = place;
    end_ = end;
}

void RegisterFile::map(int value, int reg, bool dirty)
{
    register_of_[value] = reg;
    value_in_[reg] = value;
    dirty_[value] = dirty;
}

void RegisterFile::release(int value)
{
    if (register_of_[value] >= 0) {
        value_in_[register_of_[value]] = -1;
        register_of_[value] = -1;
    }
}

void RegisterFile::store(int value, int reg)
{
    ++traffic_.stores;
    switch (kind_) {
    case ValueRegs::GENERAL: as_.mov(slot(frame_, value), Gpr32{reg}); break;
    case ValueRegs::YMM: as_.vmov(slot(frame_, value), Ymm{reg}); break;
    case ValueRegs::ZMM: as_.vmov(slot(frame_, value), Zmm{reg}); break;
    }
}

void RegisterFile::load(int reg, int value)
{
    if (!at_input_[value])
        ++traffic_.reloads;
    switch (kind_) {
    case ValueRegs::GENERAL: as_.mov(Gpr32{reg}, home(value)); break;
    case ValueRegs::YMM: as_.vmov(Ymm{reg}, home(value)); break;
    case ValueRegs::ZMM: as_.vmov(Zmm{reg}, home(value)); break;
    }
}

int RegisterFile::take()
{
    int best = -1;
    for (int i = 0; i < count_; ++i) {
        const int p = regs_[i];
        if (pinned_[p])
            continue;
        if (value_in_[p] < 0)
            return p;
        if (best < 0 || next_[value_in_[p]] > next_[value_in_[best]] ||
            (next_[value_in_[p]] == next_[value_in_[best]] && dirty_[value_in_[best]] && !dirty_[value_in_[p]]))
            best = p;
    }
    const int v = value_in_[best];
    if (has_output_[v] && next_[v] >= end_) {
        as_.mov(output_[v], Gpr32{best});
        written_[v] = true;
    } else if (dirty_[v]) {
        store(v, best);
        at_input_[v] = false;
    }
    release(v);
    return best;
}

int RegisterFile::ensure(int value)
{
    if (register_of_[value] >= 0)
        return register_of_[value];
    const int p = take();
    load(p, value);
    map(value, p, false);
    return p;
}

// A value at home that is read here and then not again, or only after
// every value in the registers: loading it would cost a load, and a register
// that the value would soon lose again.
bool RegisterFile::better_in_memory(int value, int next) const
{
    if (register_of_[value] >= 0)
        return false;
    if (next == NEVER)
        return true;
    for (int i = 0; i < count_; ++i) {
        const int p = regs_[i];
        if (value_in_[p] < 0 || (!pinned_[p] && next_[value_in_[p]] > next))
            return false;
    }
    return true;
}

// At most one operand of the scalar code stays in memory: of two, the one
// read again later.
void RegisterFile::choose_memory(const VInstr& in, Operands& r) const
{
    if (kind_ != ValueRegs::GENERAL || !reads_a(in.op) || !reads_b(in.op) || in.a == in.b)
        return;
    const bool a = memory_operand(in.op, true) && better_in_memory(in.a, in.next_a);
    const bool b = memory_operand(in.op, false) && better_in_memory(in.b, in.next_b);
    if (a && b)
        (in.next_a >= in.next_b ? r.a_mem : r.b_mem) = true;
    else
        r.a_mem = a, r.b_mem = b;
}

RegisterFile::Operands RegisterFile::begin(const VInstr& in)
{
    const bool ra = reads_a(in.op), rb = reads_b(in.op);
    Operands r{NO_REG, NO_REG, NO_REG};
    choose_memory(in, r);
    if (ra && !r.a_mem) {
        r.a = ensure(in.a);
        pinned_[r.a] = true;
    }
    if (rb && !r.b_mem) {
        r.b = ensure(in.b);
        pinned_[r.b] = true;
    }
    if (ra)
        next_[in.a] = in.next_a;
    if (rb)
        next_[in.b] = in.next_b;
    const bool a_dies = r.a != NO_REG && in.next_a == NEVER && in.a != in.dst;
    const bool b_dies = r.b != NO_REG && in.next_b == NEVER && in.b != in.dst;
    if (register_of_[in.dst] >= 0)
        r.d = register_of_[in.dst];
    else if (a_dies)
        r.d = r.a;
    else if (b_dies)
        r.d = r.b;
    else
        r.d = take();
    return r;
}

void RegisterFile::finish(const VInstr& in, const Operands& regs)
{
    // Dying operands are released before map: the result may take over their register, and a later
    // release would clear its new owner.
    if (reads_a(in.op) && in.next_a == NEVER && in.a != in.dst)
        release(in.a);
    if (reads_b(in.op) && in.next_b == NEVER && in.b != in.dst)
        release(in.b);
    release(in.dst);
    map(in.dst, regs.d, true);
    at_input_[in.dst] = false;
    next_[in.dst] = in.next_d;
    // A result that nothing reads gives up its register without a store.
    if (in.next_d == NEVER)
        release(in.dst);
    if (regs.a != NO_REG)
        pinned_[regs.a] = false;
    if (regs.b != NO_REG)
        pinned_[regs.b] = false;
}
