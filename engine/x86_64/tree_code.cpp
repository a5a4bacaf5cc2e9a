// F's tree as one generated function, f(k, d, P) with k in edi, d in esi and
// P in rdx, F in eax. The tree is evaluated as it stands, each node once,
// the round key a register like the data word; the larger subtree of a node
// first, so that it needs at most one register per level (Sethi and Ullman).
// Made in microseconds, it replaces the tree's walk in the definition's
// rounds for inputs too small to pay for a compiled program.
#include <cstring>

#include "code_memory.h"
#include "core/cpu_features.h"
#include "engine/compiler/native_code.h"
#include "x86_assembler.h"

namespace {

// The registers for the tree's values: the free caller-saved ones, then the
// callee-saved ones, which the function saves when it uses them. ecx holds
// the shift counts and table indexes.
constexpr Gpr32 VALUE_REGS[] = {EAX, R8D, R9D, R10D, R11D, EBX, EBP, R12D, R13D, R14D, R15D};
constexpr int VALUE_REG_COUNT = sizeof VALUE_REGS / sizeof VALUE_REGS[0];
constexpr int FIRST_SAVED = 5;
constexpr Gpr32 KEY = EDI, DATA = ESI;
constexpr Gpr64 TABLE = RDX;

// An operand: a leaf's register, or one of VALUE_REGS.
struct Operand {
    bool leaf;
    Gpr32 leaf_reg;
    int slot;  // VALUE_REGS index, when not a leaf
};

struct TreeWriter {
    const FuncNode* nodes;
    int inner;  // positions below this are inner nodes
    int leaf_of[2 * MAX_FUNCSIZE];  // a leaf position's place in the walk's order
    int need[2 * MAX_FUNCSIZE];     // registers that the subtree at a position needs
    bool used[VALUE_REG_COUNT] = {};
    int most = 0;  // the registers ever used
    Assembler& as;

    // The leaves in the order that the walk meets them, left subtree first.
    void number_leaves(int pos, int& counter)
    {
        if (pos >= inner) {
            leaf_of[pos] = counter++;
            need[pos] = 0;
            return;
        }
        number_leaves(2 * pos + 1, counter);
        number_leaves(2 * pos + 2, counter);
        const int a = need[2 * pos + 1], b = need[2 * pos + 2];
        need[pos] = a == b ? (a == 0 ? 1 : a + 1) : (a > b ? a : b);
    }

    Gpr32 reg(const Operand& v) const { return v.leaf ? v.leaf_reg : VALUE_REGS[v.slot]; }

    Operand fresh()
    {
        int slot = 0;
        while (used[slot])
            ++slot;
        used[slot] = true;
        most = slot + 1 > most ? slot + 1 : most;
        return {false, EAX, slot};
    }

    void release(const Operand& v)
    {
        if (!v.leaf)
            used[v.slot] = false;
    }

    // A register that holds a's value and may be overwritten: a's own, or a
    // new one with a copy of it.
    Operand writable(const Operand& a)
    {
        if (!a.leaf)
            return a;
        const Operand t = fresh();
        as.mov(reg(t), reg(a));
        return t;
    }

    Operand walk(int pos)
    {
        if (pos >= inner)
            return {true, nodes[leaf_of[pos]].leaf ? DATA : KEY, 0};
        const int left = 2 * pos + 1, right = 2 * pos + 2;
        Operand a{}, b{};
        if (need[right] > need[left]) {
            b = walk(right);
            a = walk(left);
        } else {
            a = walk(left);
            b = walk(right);
        }
        return apply(nodes[pos].opcode, a, b);
    }

    Operand apply(Opcode op, const Operand& a, const Operand& b)
    {
        switch (op) {
        case OP_X: return commutative(ALU_XOR, a, b);
        case OP_A: return commutative(ALU_ADD, a, b);
        case OP_M: {
            const bool swap = a.leaf && !b.leaf;
            const Operand dst = writable(swap ? b : a);
            as.imul(reg(dst), reg(swap ? a : b));
            release(swap ? a : b);
            as.alu(ALU_ADD, reg(dst), 1u);
            return dst;
        }
        case OP_S: {
            if (a.leaf && !b.leaf) {  // b = a - b
                as.neg(reg(b));
                as.alu(ALU_ADD, reg(b), reg(a));
                return b;
            }
            const Operand dst = writable(a);
            as.alu(ALU_SUB, reg(dst), reg(b));
            release(b);
            return dst;
        }
        case OP_T: {
            as.mov(ECX, reg(b));
            as.alu(ALU_AND, ECX, 31u);
            release(b);
            const Operand dst = writable(a);
            as.alu(ALU_XOR, reg(dst), at_index(TABLE, RCX, 4, 0));
            return dst;
        }
        case OP_R: {
            // (a << n) | (a >> (31 - n)) with n = b & 31; 31 - n = ~b & 31,
            // and the shifts take their counts modulo 32.
            as.mov(ECX, reg(b));
            as.bit_not(ECX);
            as.shrx(ECX, reg(a), ECX);
            // The result goes where a or b was (shlx reads both before it writes).
            const Operand dst = !a.leaf ? a : !b.leaf ? b : fresh();
            as.shlx(reg(dst), reg(a), reg(b));
            as.alu(ALU_OR, reg(dst), ECX);
            if (!a.leaf)
                release(b);
            return dst;
        }
        }
        __builtin_unreachable();  // an Opcode holds one of the operators
    }

    Operand commutative(AluOp op, const Operand& a, const Operand& b)
    {
        const bool swap = a.leaf && !b.leaf;
        const Operand dst = writable(swap ? b : a);
        as.alu(op, reg(dst), reg(swap ? a : b));
        release(swap ? a : b);
        return dst;
    }
};

}  // namespace

bool tree_code_available()
{
    return cpu_has(CpuFeature::BMI);
}

NativeResult generate_tree_code(const FuncNode* nodes, int funcsize, TreeCode& out)
{
    out = TreeCode{};
    if (!tree_code_available() || funcsize < 1 || funcsize > MAX_FUNCSIZE)
        return NativeResult::NO_CODE;
    unsigned char body[4096], whole[4096 + 64];
    Assembler as{body, sizeof body, 0, 0, false};
    TreeWriter w{nodes, funcsize - 1, {}, {}, {}, 0, as};
    int counter = 0;
    w.number_leaves(0, counter);
    const Operand root = w.walk(0);
    as.mov(EAX, w.reg(root));
    as.alu(ALU_XOR, EAX, KEY);
    // The callee-saved registers that the body used, saved around it.
    Assembler frame{whole, sizeof whole, 0, 0, false};
    for (int slot = FIRST_SAVED; slot < w.most; ++slot)
        frame.push(Gpr64{VALUE_REGS[slot].code});
    if (as.overflow || frame.length + as.length + 16 > sizeof whole)
        return NativeResult::NO_CODE;
    std::memcpy(whole + frame.length, body, as.length);
    frame.length += as.length;
    for (int slot = w.most - 1; slot >= FIRST_SAVED; --slot)
        frame.pop(Gpr64{VALUE_REGS[slot].code});
    frame.ret();
    CodeMemory memory;
    if (frame.overflow || !map_code(whole, frame.length, memory))
        return NativeResult::NO_CODE;
    out.pages = memory.pages;
    out.mapped = memory.size;
    out.f = reinterpret_cast<TreeFunction>(memory.pages);
    return NativeResult::DONE;
}

void free_tree_code(TreeCode& code)
{
    CodeMemory memory{code.pages, code.mapped};
    unmap_code(memory);
    code = TreeCode{};
}
