#include "scalar_select.h"

#include "x86_op_facts.h"

namespace {

const Gpr32 BASE32{DATA_BASE.code};

void copy_to(Assembler& as, Gpr32 d, Gpr32 a)
{
    if (d.code != a.code)
        as.mov(d, a);
}

// Word `word` of the operation's constant in the pass's data.
Mem pass_word(const VInstr& in, int word)
{
    return at(PASS_BASE, in.constant + 4 * word);
}

// d = d op the operation's constant, an immediate or a word of the pass's data.
void alu_constant(Assembler& as, AluOp op, Gpr32 d, const VInstr& in)
{
    if (in.constant != 0)
        as.alu(op, d, pass_word(in, 0));
    else
        as.alu(op, d, in.imm);
}

void mov_constant(Assembler& as, Gpr32 d, const VInstr& in)
{
    if (in.constant != 0)
        as.mov(d, pass_word(in, 0));
    else
        as.mov(d, in.imm);
}

void commutative(Assembler& as, AluOp op, Gpr32 d, Gpr32 a, Gpr32 b)
{
    if (d.code == a.code) {
        as.alu(op, d, b);
    } else if (d.code == b.code) {
        as.alu(op, d, a);
    } else {
        as.mov(d, a);
        as.alu(op, d, b);
    }
}

// d = R(a, b) for a register count b: (a << n) | (a >> (31 - n)); shrx
// takes ~b & 31 = 31 - n, which andn with the data base gives. d may be a or
// b; a is not SCRATCH0.
void r_variable(Assembler& as, Gpr32 d, Gpr32 a, Gpr32 b)
{
    as.andn(SCRATCH0, b, BASE32);
    as.shrx(SCRATCH0, a, SCRATCH0);
    as.shlx(d, a, b);
    as.alu(ALU_OR, d, SCRATCH0);
}

// d = (a << n) | (a >> (31 - n)) with a constant n. The upper half of every
// value's register is zero (the code writes them with 32-bit operations
// only), so rotating a's 64 bits right by 31 - n leaves a >> (31 - n) in
// the low half; a << n is a shift in place, or a lea where d is another
// register and n is at most 3. For n = 31 a itself is the right part.
void r_constant(Assembler& as, Gpr32 d, Gpr32 a, std::uint32_t n)
{
    const Gpr64 a64{a.code};
    const int count = static_cast<int>(n);
    if (d.code != a.code && n == 31) {
        as.mov(d, a);
        as.shift(SHIFT_LEFT, d, count);
        as.alu(ALU_OR, d, a);
        return;
    }
    as.rorx(RAX, a64, 31 - count);
    if (d.code != a.code && n >= 1 && n <= 3) {
        as.lea(d, n == 1 ? at_index(a64, a64, 1, 0) : scaled(a64, 1 << n, 0));
    } else {
        copy_to(as, d, a);
        if (n != 0)
            as.shift(SHIFT_LEFT, d, count);
    }
    as.alu(ALU_OR, d, SCRATCH0);
}

// d = R(a, n) for a count n in the pass's data, whose words are n, 31 - n
// and 2^n (PASS_COUNT_WORDS): with d apart from a, d takes n for the shifts;
// else a << n is a product by 2^n.
void r_count_in_data(Assembler& as, const VInstr& in, Gpr32 d, Gpr32 a)
{
    if (d.code != a.code) {
        as.mov(d, pass_word(in, 0));
        r_variable(as, d, a, d);
        return;
    }
    as.mov(SCRATCH0, pass_word(in, 1));
    as.shrx(SCRATCH0, a, SCRATCH0);
    as.imul(d, pass_word(in, 2));
    as.alu(ALU_OR, d, SCRATCH0);
}

// d = R(imm, b). With d apart from b, d holds imm for the shifts; else
// the data base lends its register and is set again.
void r_constant_left(Assembler& as, const VInstr& in, Gpr32 d, Gpr32 b)
{
    if (d.code != b.code) {
        mov_constant(as, d, in);
        r_variable(as, d, d, b);
        return;
    }
    mov_constant(as, SCRATCH0, in);
    as.mov(BASE32, b);
    as.bit_not(BASE32);
    as.shrx(BASE32, SCRATCH0, BASE32);
    as.shlx(d, SCRATCH0, b);
    as.alu(ALU_OR, d, BASE32);
    as.lea(DATA_BASE, data_at(DATA_BASE_BIAS));
}

// The + 1 is left out when the AI that reads the product takes it.
void multiply(Assembler& as, const VInstr& in, Gpr32 d, Gpr32 a, Gpr32 b)
{
    if (d.code == a.code) {
        as.imul(d, b);
    } else if (d.code == b.code) {
        as.imul(d, a);
    } else {
        as.mov(d, a);
        as.imul(d, b);
    }
    if (!in.fold)
        as.alu(ALU_ADD, d, 1u);
}

// d = a + b; lea takes three operands where add would need a move.
void add(Assembler& as, Gpr32 d, Gpr32 a, Gpr32 b)
{
    if (d.code != a.code && d.code != b.code)
        as.lea(d, at_index(Gpr64{a.code}, Gpr64{b.code}, 1, 0));
    else
        commutative(as, ALU_ADD, d, a, b);
}

void add_constant(Assembler& as, Gpr32 d, Gpr32 a, std::uint32_t imm)
{
    if (imm == 0)
        copy_to(as, d, a);
    else if (d.code == a.code)
        as.alu(ALU_ADD, d, imm);
    else
        as.lea(d, at(Gpr64{a.code}, static_cast<std::int32_t>(imm)));
}

void subtract(Assembler& as, Gpr32 d, Gpr32 a, Gpr32 b)
{
    if (d.code == a.code) {
        as.alu(ALU_SUB, d, b);
    } else if (d.code == b.code) {
        as.neg(d);
        as.alu(ALU_ADD, d, a);
    } else {
        as.mov(d, a);
        as.alu(ALU_SUB, d, b);
    }
}

// The index of a lookup by b: b & 31 for the tables, or for P, whose 256
// words in the data repeat it, b's low byte. It is in SCRATCH0, which may
// hold it already, or, when b is read for the last time (and is not a), in
// b's own register.
Gpr64 lookup_index(Assembler& as, ScalarScratch& scratch, const VInstr& in, Gpr32 a, Gpr32 b, bool of_p)
{
    if (scratch.index_of == in.b && (of_p || !scratch.low_byte))
        return RAX;
    if (in.next_b == NEVER && b.code != a.code) {
        as.alu(ALU_AND, b, 31u);
        return Gpr64{b.code};
    }
    if (of_p && !scratch.table_next) {
        as.movzx_byte(SCRATCH0, b);
    } else if (scratch.index_bits) {
        as.bzhi(SCRATCH0, b, INDEX_BITS);
    } else {
        as.mov(SCRATCH0, b);
        as.alu(ALU_AND, SCRATCH0, 31u);
    }
    scratch.index_of = in.b;
    scratch.low_byte = of_p && !scratch.table_next;
    return RAX;
}

Gpr64 p_index(Assembler& as, ScalarScratch& scratch, const VInstr& in, Gpr32 a, Gpr32 b)
{
    return lookup_index(as, scratch, in, a, b, true);
}

Gpr64 table_index(Assembler& as, ScalarScratch& scratch, const VInstr& in, Gpr32 b)
{
    return lookup_index(as, scratch, in, Gpr32{NO_REG}, b, false);
}

// The word of P in the data at the index, or the one after it for a lookup
// that takes the + 1 of its index (fold). Such an index is read nowhere
// else (program_plan.h), so it is b & 31 in b's own register, and the word
// after is at most the 33rd.
Mem p_word(Gpr64 index, const VInstr& in)
{
    return at_index(DATA_BASE, index, 4, DATA_P - DATA_BASE_BIAS + (in.fold ? 4 : 0));
}

// The word of a table in the data at the index.
Mem table_word(const ScalarScratch& scratch, int table, Gpr64 index)
{
    if (scratch.pass_tables)
        return at_index(PASS_BASE, index, 4, table);
    return at_index(DATA_BASE, index, 4, table - DATA_BASE_BIAS);
}

// d = a ^ P[b & 31] (P[(b + 1) & 31] where the lookup takes b's + 1).
void t_lookup(Assembler& as, ScalarScratch& scratch, const VInstr& in, Gpr32 d, Gpr32 a, Gpr32 b)
{
    const Gpr64 index = p_index(as, scratch, in, a, b);
    if (index.code == d.code) {
        as.mov(d, p_word(index, in));
        as.alu(ALU_XOR, d, a);
    } else {
        copy_to(as, d, a);
        as.alu(ALU_XOR, d, p_word(index, in));
    }
}

// True when the mix takes SCRATCH0. The root b is the last value to be
// ready, so it takes a single operation: a xor mix takes the key word into
// the accumulator a first; the others take it into the root, in the root's
// own register when the root is read for the last time.
bool mix(Assembler& as, const VInstr& in, Gpr32 d, Gpr32 a, Gpr32 b)
{
    if (in.op == PROG_MIX_X) {
        if (d.code == b.code) {
            alu_constant(as, ALU_XOR, d, in);
            as.alu(ALU_XOR, d, a);
        } else {
            copy_to(as, d, a);
            alu_constant(as, ALU_XOR, d, in);
            as.alu(ALU_XOR, d, b);
        }
        return false;
    }
    const bool b_free = in.next_b == NEVER && b.code != a.code && b.code != d.code;
    const Gpr32 t = b_free ? b : SCRATCH0;
    copy_to(as, t, b);
    alu_constant(as, ALU_XOR, t, in);
    copy_to(as, d, a);
    as.alu(in.op == PROG_MIX_A ? ALU_ADD : ALU_SUB, d, t);
    return !b_free;
}

// True when the operation leaves something else in SCRATCH0.
bool operation(Assembler& as, const VInstr& in, Gpr32 d, Gpr32 a, Gpr32 b, ScalarScratch& scratch)
{
    const std::uint32_t imm = in.imm;
    switch (in.op) {
    case PROG_X: commutative(as, ALU_XOR, d, a, b); return false;
    case PROG_A: add(as, d, a, b); return false;
    case PROG_M: multiply(as, in, d, a, b); return false;
    case PROG_S: subtract(as, d, a, b); return false;
    case PROG_T: t_lookup(as, scratch, in, d, a, b); return false;
    case PROG_R: r_variable(as, d, a, b); return true;
    case PROG_XI:
        copy_to(as, d, a);
        alu_constant(as, ALU_XOR, d, in);
        return false;
    case PROG_MI:
        if (in.constant != 0) {
            copy_to(as, d, a);
            as.imul(d, pass_word(in, 0));
        } else {
            as.imul(d, a, imm);
        }
        if (!in.fold)
            as.alu(ALU_ADD, d, 1u);
        return false;
    case PROG_AI:
        if (in.constant != 0) {
            copy_to(as, d, a);
            as.alu(ALU_ADD, d, pass_word(in, 0));
        } else {
            add_constant(as, d, a, imm);
        }
        return false;
    case PROG_RI:
        if (in.constant != 0)
            r_count_in_data(as, in, d, a);
        else
            r_constant(as, d, a, imm);
        return true;
    case PROG_SK:
        if (d.code == b.code) {
            as.neg(d);
            alu_constant(as, ALU_ADD, d, in);
        } else {
            mov_constant(as, d, in);
            as.alu(ALU_SUB, d, b);
        }
        return false;
    case PROG_TK: {
        if (in.table != 0) {
            as.mov(d, table_word(scratch, in.table, table_index(as, scratch, in, b)));
            return false;
        }
        as.mov(d, p_word(p_index(as, scratch, in, Gpr32{NO_REG}, b), in));
        if (imm != 0 || in.constant != 0)
            alu_constant(as, ALU_XOR, d, in);
        return false;
    }
    case PROG_RK:
        if (in.table == 0) {
            r_constant_left(as, in, d, b);
            return true;
        }
        as.mov(d, table_word(scratch, in.table, table_index(as, scratch, in, b)));
        return false;
    case PROG_MIX_X:
    case PROG_MIX_A:
    case PROG_MIX_S: return mix(as, in, d, a, b);
    case PROG_END: return false;
    }
    return false;
}

// d = a op b with one operand read from memory (m) and the other in
// register r, in the form that memory_form gives for it (x86_op_facts.h).
void from_memory(Assembler& as, const VInstr& in, bool a_in_memory, Gpr32 d, Gpr32 r, const Mem& m,
                 ScalarScratch& scratch)
{
    switch (memory_form(in.op, a_in_memory)) {
    case MemoryForm::LOOKUP_XOR:
        as.mov(d, p_word(p_index(as, scratch, in, Gpr32{NO_REG}, r), in));
        as.alu(ALU_XOR, d, m);
        return;
    case MemoryForm::MUL:
        copy_to(as, d, r);
        as.imul(d, m);
        if (!in.fold)
            as.alu(ALU_ADD, d, 1u);
        return;
    case MemoryForm::MIX_XOR:
    case MemoryForm::MIX_ADD:
        copy_to(as, d, r);
        alu_constant(as, ALU_XOR, d, in);
        as.alu(memory_form(in.op, a_in_memory) == MemoryForm::MIX_XOR ? ALU_XOR : ALU_ADD, d, m);
        return;
    case MemoryForm::XOR:
    case MemoryForm::ADD:
    case MemoryForm::SUB: {
        const MemoryForm form = memory_form(in.op, a_in_memory);
        copy_to(as, d, r);
        as.alu(form == MemoryForm::XOR ? ALU_XOR : form == MemoryForm::ADD ? ALU_ADD : ALU_SUB, d, m);
        return;
    }
    case MemoryForm::NONE: return;  // the register file never leaves such an operand in memory
    }
}

}  // namespace

void select_scalar(Assembler& as, const VInstr& in, Gpr32 d, Gpr32 a, Gpr32 b, ScalarScratch& scratch,
                   const Mem* memory)
{
    bool clobbers = false;
    if (memory != nullptr)
        from_memory(as, in, a.code == NO_REG, d, a.code == NO_REG ? b : a, *memory, scratch);
    else
        clobbers = operation(as, in, d, a, b, scratch);
    if (clobbers || in.dst == scratch.index_of)
        scratch.index_of = -1;
}
