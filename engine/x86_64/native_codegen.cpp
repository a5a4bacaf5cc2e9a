// The generator of x86-64 code for the engine's native paths.
#include "engine/native_code.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "code_memory.h"
#include "core/allocation.h"
#include "x86_assembler.h"

namespace {

constexpr int NEVER = INT_MAX;
constexpr int MAX_GROUPS = 4;
constexpr int MAX_VREGS = MAX_PROGRAM_REGS * MAX_GROUPS;

// The data in front of the code: P, the word 31 for the vector R, and one
// word for the immediate of every operation of the program (the vector code
// broadcasts them from there).
constexpr int DATA_P = 0;
constexpr int DATA_31 = 128;
constexpr int DATA_IMM = 132;

// The frame below the stack pointer starts with a copy of P, so that T
// reads it at a fixed distance from the spill slots: the slots come after
// it, and none is placed at the page offsets of the copy (a store there
// would look to the processor like a store to P, four KiB away).
constexpr int FRAME_P = 0;
constexpr int FRAME_SLOTS = 128;
constexpr int PAGE = 4096;

// One operation of the program for one block (scalar) or one vector of
// blocks: registers are the program's registers times the groups.
struct VInstr {
    std::uint8_t op;
    int dst, a, b;
    std::uint32_t imm;
    int source;  // the program operation it came from, for its data word
    int next_a, next_b, next_d;  // where a, b and the result are read next
};

bool reads_a(int op)
{
    return op != PROG_SK && op != PROG_TK && op != PROG_RK;
}

bool reads_b(int op)
{
    return op != PROG_XI && op != PROG_MI && op != PROG_AI && op != PROG_RI;
}

constexpr int SCRATCH0 = RAX;
constexpr int SCRATCH1 = RCX;
constexpr int VSCRATCH[4] = {12, 13, 14, 15};

constexpr int ENCRYPT_REGS[] = {RBX, RBP, RDX, R8, R9, R10, R11, R12, R13, R14, R15};
constexpr int DECRYPT_REGS[] = {RBX, RBP, R8, R9, R10, R11, R12, R13, R14, R15};
constexpr int VECTOR_REGS[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr int CALLEE_SAVED[] = {RBX, RBP, R12, R13, R14, R15};

// Registers left free when the block words are loaded, for the first
// temporaries.
constexpr int HEADROOM = 3;

class Generator {
public:
    Generator(Assembler& as, const BlockProgram& program, NativeKind kind, int groups, const VInstr* code, int count,
              const int* first_use)
        : as_(as), program_(program), kind_(kind), groups_(groups), code_(code), count_(count), first_use_(first_use)
    {
        vector_ = kind == NativeKind::DECRYPT_AVX2;
        const int* regs = vector_ ? VECTOR_REGS : kind == NativeKind::ENCRYPT_CHAIN ? ENCRYPT_REGS : DECRYPT_REGS;
        alloc_count_ = vector_ ? static_cast<int>(std::size(VECTOR_REGS))
                       : kind == NativeKind::ENCRYPT_CHAIN ? static_cast<int>(std::size(ENCRYPT_REGS))
                                                           : static_cast<int>(std::size(DECRYPT_REGS));
        for (int i = 0; i < alloc_count_; ++i)
            alloc_[i] = regs[i];
        vregs_ = program.regs * groups;
        bs_ = 4 * program.words;
        const int slot = vector_ ? 32 : 4;
        int off = FRAME_SLOTS;
        for (int v = 0; v < vregs_; ++v) {
            if (off % PAGE < FRAME_SLOTS)
                off += FRAME_SLOTS - off % PAGE;
            slot_[v] = off;
            off += slot;
        }
        frame_end_ = (off + 7) / 8 * 8;
        frame_ = (frame_end_ + 8 + 31) / 32 * 32;
    }

    void run()
    {
        prologue();
        const std::size_t top = as_.length;
        reset();
        entry();
        for (int i = 0; i < count_; ++i)
            step(code_[i]);
        exit();
        loop_back(top);
        epilogue();
    }

private:
    // ---- frame, loop and the words of the blocks

    void prologue()
    {
        if (vector_) {
            as_.push(RBP);
            as_.mov64(RBP, RSP);
            as_.alu64_imm(ALU_AND, RSP, static_cast<std::uint32_t>(-32));
            as_.alu64_imm(ALU_SUB, RSP, static_cast<std::uint32_t>(frame_));
            for (int k = 0; k < 4; ++k) {
                as_.vload(VSCRATCH[0], data_at(DATA_P + 32 * k));
                as_.vstore(at(RSP, FRAME_P + 32 * k), VSCRATCH[0]);
            }
            return;
        }
        for (const int r : CALLEE_SAVED)
            as_.push(r);
        as_.alu64_imm(ALU_SUB, RSP, static_cast<std::uint32_t>(frame_));
        for (int k = 0; k < 16; ++k) {
            as_.load64(SCRATCH0, data_at(DATA_P + 8 * k));
            as_.store64(at(RSP, FRAME_P + 8 * k), SCRATCH0);
        }
        // The end of the blocks: the third argument of encryption, the
        // fourth of decryption.
        as_.store64(at(RSP, frame_end_), kind_ == NativeKind::ENCRYPT_CHAIN ? RDX : RCX);
    }

    void epilogue()
    {
        if (vector_) {
            as_.vzeroupper();
            as_.mov64(RSP, RBP);
            as_.pop(RBP);
            as_.ret();
            return;
        }
        as_.alu64_imm(ALU_ADD, RSP, static_cast<std::uint32_t>(frame_));
        for (int i = static_cast<int>(std::size(CALLEE_SAVED)) - 1; i >= 0; --i)
            as_.pop(CALLEE_SAVED[i]);
        as_.ret();
    }

    void loop_back(std::size_t top)
    {
        const std::uint32_t stride = static_cast<std::uint32_t>(bs_ * groups_);
        if (kind_ == NativeKind::ENCRYPT_CHAIN) {
            as_.mov64(RSI, RDI);
            as_.alu64_imm(ALU_ADD, RDI, stride);
        } else if (kind_ == NativeKind::DECRYPT_SCALAR) {
            as_.lea64(RSI, at(RDI, bs_ * (groups_ - 1)));
            as_.alu64_imm(ALU_ADD, RDI, stride);
            as_.alu64_imm(ALU_ADD, RDX, stride);
        } else {
            return;  // one run of the lanes per call
        }
        as_.alu64_mem(ALU_CMP, RDI, at(RSP, frame_end_));
        as_.jne_back(top);
    }

    int vreg(int reg, int group) const { return reg * groups_ + group; }

    // Where a decryption finds word w of the block in group g.
    Mem input(int w, int g) const
    {
        if (vector_)
            return at(RSI, 32 * (w * groups_ + g));
        return at(RDI, g * bs_ + 4 * w);
    }

    void entry()
    {
        if (kind_ != NativeKind::ENCRYPT_CHAIN) {
            // Decryption reads each word from the stored block when it needs it.
            for (int w = 0; w < program_.words; ++w)
                for (int g = 0; g < groups_; ++g) {
                    const int v = vreg(w, g);
                    at_input_[v] = true;
                    input_word_[v] = w;
                    input_group_[v] = g;
                    nxt_[v] = first_use_[v];
                }
            return;
        }
        // Encryption: word w = block word ^ previous stored word. The words
        // read first get registers, the others go to their slots.
        int order[MAX_WORDS];
        int n = 0;
        for (int w = 0; w < program_.words; ++w)
            if (first_use_[w] != NEVER)
                order[n++] = w;
        std::sort(order, order + n, [&](int x, int y) { return first_use_[x] < first_use_[y]; });
        const int in_regs = std::min(n, alloc_count_ - HEADROOM);
        for (int i = 0; i < n; ++i) {
            const int w = order[i];
            nxt_[w] = first_use_[w];
            if (i < in_regs) {
                const int p = take();
                as_.load(p, at(RDI, 4 * w));
                as_.alu_mem(ALU_XOR, p, at(RSI, 4 * w));
                map(w, p, true);
            } else {
                as_.load(SCRATCH0, at(RDI, 4 * w));
                as_.alu_mem(ALU_XOR, SCRATCH0, at(RSI, 4 * w));
                as_.store(slot(w), SCRATCH0);
            }
        }
    }

    void exit()
    {
        for (int w = 0; w < program_.words; ++w)
            for (int g = 0; g < groups_; ++g) {
                const int v = vreg(program_.out_map[w], g);
                if (vector_) {
                    const Mem out = at(RDX, 32 * (w * groups_ + g));
                    if (loc_[v] >= 0) {
                        as_.vstore(out, loc_[v]);
                    } else {
                        as_.vload(VSCRATCH[0], home(v));
                        as_.vstore(out, VSCRATCH[0]);
                    }
                    continue;
                }
                int p = loc_[v];
                if (p < 0) {
                    as_.load(SCRATCH0, home(v));
                    p = SCRATCH0;
                }
                if (kind_ == NativeKind::ENCRYPT_CHAIN) {
                    as_.store(at(RDI, 4 * w), p);
                } else {
                    const Mem prev = g == 0 ? at(RSI, 4 * w) : at(RDI, (g - 1) * bs_ + 4 * w);
                    as_.alu_mem(ALU_XOR, p, prev);
                    as_.store(at(RDX, g * bs_ + 4 * w), p);
                }
            }
    }

    // ---- registers

    void reset()
    {
        for (int v = 0; v < vregs_; ++v) {
            loc_[v] = -1;
            dirty_[v] = false;
            at_input_[v] = false;
            nxt_[v] = NEVER;
        }
        for (int p = 0; p < 16; ++p) {
            owner_[p] = -1;
            pinned_[p] = false;
        }
    }

    Mem slot(int v) const { return at(RSP, slot_[v]); }

    Mem home(int v) const { return at_input_[v] ? input(input_word_[v], input_group_[v]) : slot(v); }

    void map(int v, int p, bool dirty)
    {
        loc_[v] = p;
        owner_[p] = v;
        dirty_[v] = dirty;
    }

    void release(int v)
    {
        if (loc_[v] >= 0) {
            owner_[loc_[v]] = -1;
            loc_[v] = -1;
        }
    }

    // A register for a new value: a free one, or the one whose value is
    // needed furthest ahead (stored to its slot first when the slot is stale).
    int take()
    {
        int best = -1;
        for (int i = 0; i < alloc_count_; ++i) {
            const int p = alloc_[i];
            if (pinned_[p])
                continue;
            if (owner_[p] < 0)
                return p;
            if (best < 0 || nxt_[owner_[p]] > nxt_[owner_[best]] ||
                (nxt_[owner_[p]] == nxt_[owner_[best]] && dirty_[owner_[best]] && !dirty_[owner_[p]]))
                best = p;
        }
        const int v = owner_[best];
        if (dirty_[v]) {
            if (vector_)
                as_.vstore(slot(v), best);
            else
                as_.store(slot(v), best);
            at_input_[v] = false;
        }
        release(v);
        return best;
    }

    int ensure(int v)
    {
        if (loc_[v] >= 0)
            return loc_[v];
        const int p = take();
        if (vector_)
            as_.vload(p, home(v));
        else
            as_.load(p, home(v));
        map(v, p, false);
        return p;
    }

    void step(const VInstr& in)
    {
        const bool ra = reads_a(in.op), rb = reads_b(in.op);
        int pa = NO_REG, pb = NO_REG;
        if (ra) {
            pa = ensure(in.a);
            pinned_[pa] = true;
        }
        if (rb) {
            pb = ensure(in.b);
            pinned_[pb] = true;
        }
        if (ra)
            nxt_[in.a] = in.next_a;
        if (rb)
            nxt_[in.b] = in.next_b;
        const bool a_dies = ra && in.next_a == NEVER && in.a != in.dst;
        const bool b_dies = rb && in.next_b == NEVER && in.b != in.dst;
        int pd;
        if (loc_[in.dst] >= 0)
            pd = loc_[in.dst];
        else if (a_dies)
            pd = pa;
        else if (b_dies)
            pd = pb;
        else
            pd = take();
        if (vector_)
            emit_vector(in, pd, pa, pb);
        else
            emit_scalar(in, pd, pa, pb);
        if (a_dies)
            release(in.a);
        if (b_dies)
            release(in.b);
        release(in.dst);
        map(in.dst, pd, true);
        at_input_[in.dst] = false;
        nxt_[in.dst] = in.next_d;
        if (in.next_d == NEVER)
            release(in.dst);
        if (pa != NO_REG)
            pinned_[pa] = false;
        if (pb != NO_REG)
            pinned_[pb] = false;
    }

    // ---- operations on general registers

    void copy_to(int d, int a)
    {
        if (d != a)
            as_.mov(d, a);
    }

    void commutative(AluOp op, int d, int a, int b)
    {
        if (d == a) {
            as_.alu(op, d, b);
        } else if (d == b) {
            as_.alu(op, d, a);
        } else {
            as_.mov(d, a);
            as_.alu(op, d, b);
        }
    }

    // d = R(a, b) for a register count b: (a << n) | (a >> (31 - n)), and
    // shrx takes ~b & 31 = 31 - n. a may be SCRATCH0.
    void r_variable(int d, int a, int b)
    {
        as_.mov(SCRATCH1, b);
        as_.bit_not(SCRATCH1);
        as_.shrx(SCRATCH1, a, SCRATCH1);
        const int t = d != a && d != b ? d : SCRATCH0;
        as_.shlx(t, a, b);
        as_.alu(ALU_OR, t, SCRATCH1);
        copy_to(d, t);
    }

    Mem p_word(int index_reg) const { return at_index(RSP, index_reg, 4, FRAME_P); }

    void emit_scalar(const VInstr& in, int d, int a, int b)
    {
        const std::uint32_t imm = in.imm;
        switch (in.op) {
        case PROG_X: commutative(ALU_XOR, d, a, b); break;
        case PROG_A: commutative(ALU_ADD, d, a, b); break;
        case PROG_M:
            if (d == a) {
                as_.imul(d, b);
            } else if (d == b) {
                as_.imul(d, a);
            } else {
                as_.mov(d, a);
                as_.imul(d, b);
            }
            as_.alu_imm(ALU_ADD, d, 1);
            break;
        case PROG_S:
            if (d == a) {
                as_.alu(ALU_SUB, d, b);
            } else if (d == b) {
                as_.neg(d);
                as_.alu(ALU_ADD, d, a);
            } else {
                as_.mov(d, a);
                as_.alu(ALU_SUB, d, b);
            }
            break;
        case PROG_T:
            as_.mov(SCRATCH0, b);
            as_.alu_imm(ALU_AND, SCRATCH0, 31);
            copy_to(d, a);
            as_.alu_mem(ALU_XOR, d, p_word(SCRATCH0));
            break;
        case PROG_R: r_variable(d, a, b); break;
        case PROG_XI:
            copy_to(d, a);
            as_.alu_imm(ALU_XOR, d, imm);
            break;
        case PROG_MI:
            as_.imul_imm(d, a, imm);
            as_.alu_imm(ALU_ADD, d, 1);
            break;
        case PROG_AI:
            if (d == a)
                as_.alu_imm(ALU_ADD, d, imm);
            else
                as_.lea(d, at(a, static_cast<std::int32_t>(imm)));
            break;
        case PROG_RI:
            // (a << n) | (a >> (31 - n)) with a constant n.
            as_.mov(SCRATCH0, a);
            if (imm != 31)
                as_.shift_imm(SHIFT_RIGHT, SCRATCH0, static_cast<int>(31 - imm));
            copy_to(d, a);
            if (imm != 0)
                as_.shift_imm(SHIFT_LEFT, d, static_cast<int>(imm));
            as_.alu(ALU_OR, d, SCRATCH0);
            break;
        case PROG_SK:
            if (d == b) {
                as_.neg(d);
                as_.alu_imm(ALU_ADD, d, imm);
            } else {
                as_.mov_imm(d, imm);
                as_.alu(ALU_SUB, d, b);
            }
            break;
        case PROG_TK:
            as_.mov(SCRATCH0, b);
            as_.alu_imm(ALU_AND, SCRATCH0, 31);
            as_.load(d, p_word(SCRATCH0));
            as_.alu_imm(ALU_XOR, d, imm);
            break;
        case PROG_RK:
            as_.mov_imm(SCRATCH0, imm);
            r_variable(d, SCRATCH0, b);
            break;
        case PROG_MIX_X:
            // The key word first: the root, the last value to be ready,
            // then takes a single xor.
            if (d == b) {
                as_.alu_imm(ALU_XOR, d, imm);
                as_.alu(ALU_XOR, d, a);
            } else {
                copy_to(d, a);
                as_.alu_imm(ALU_XOR, d, imm);
                as_.alu(ALU_XOR, d, b);
            }
            break;
        case PROG_MIX_A:
        case PROG_MIX_S:
            as_.mov(SCRATCH0, b);
            as_.alu_imm(ALU_XOR, SCRATCH0, imm);
            copy_to(d, a);
            as_.alu(in.op == PROG_MIX_A ? ALU_ADD : ALU_SUB, d, SCRATCH0);
            break;
        default: break;
        }
    }

    // ---- operations on 256-bit registers, one block per lane

    Mem imm_word(const VInstr& in) const { return data_at(DATA_IMM + 4 * in.source); }

    // s0 = P[b & 31] per lane: vpermd picks by the low three index bits from
    // each quarter of P, two rounds of blends by bits 3 and 4, which the
    // shifts move to each lane's sign bit.
    void lookup(int b)
    {
        const int s0 = VSCRATCH[0], s1 = VSCRATCH[1], s2 = VSCRATCH[2], s3 = VSCRATCH[3];
        as_.vop_mem(VEC_PERM, s0, b, at(RSP, FRAME_P));
        as_.vop_mem(VEC_PERM, s1, b, at(RSP, FRAME_P + 32));
        as_.vshift_imm(SHIFT_LEFT, s2, b, 28);
        as_.vblend(s0, s0, s1, s2);
        as_.vop_mem(VEC_PERM, s1, b, at(RSP, FRAME_P + 64));
        as_.vop_mem(VEC_PERM, s3, b, at(RSP, FRAME_P + 96));
        as_.vblend(s1, s1, s3, s2);
        as_.vshift_imm(SHIFT_LEFT, s2, b, 27);
        as_.vblend(s0, s0, s1, s2);
    }

    // d = R(a, b) per lane; a may be a scratch other than the first two.
    void vector_r(int d, int a, int b)
    {
        const int s0 = VSCRATCH[0], s1 = VSCRATCH[1];
        as_.vbroadcast(s1, data_at(DATA_31));
        as_.vop(VEC_AND, s0, b, s1);
        as_.vop(VEC_XOR, s1, s0, s1);  // 31 ^ n = 31 - n
        as_.vop(VEC_SHR_VAR, s1, a, s1);
        as_.vop(VEC_SHL_VAR, s0, a, s0);
        as_.vop(VEC_OR, d, s0, s1);
    }

    void emit_vector(const VInstr& in, int d, int a, int b)
    {
        const int s0 = VSCRATCH[0], s2 = VSCRATCH[2];
        switch (in.op) {
        case PROG_X: as_.vop(VEC_XOR, d, a, b); break;
        case PROG_A: as_.vop(VEC_ADD, d, a, b); break;
        case PROG_S: as_.vop(VEC_SUB, d, a, b); break;
        case PROG_M:
            as_.vop(VEC_MUL, d, a, b);
            as_.vop(VEC_CMPEQ, s0, s0, s0);  // -1 in every lane: d - (-1) = d + 1
            as_.vop(VEC_SUB, d, d, s0);
            break;
        case PROG_T:
            lookup(b);
            as_.vop(VEC_XOR, d, a, s0);
            break;
        case PROG_R: vector_r(d, a, b); break;
        case PROG_XI:
            as_.vbroadcast(s0, imm_word(in));
            as_.vop(VEC_XOR, d, a, s0);
            break;
        case PROG_AI:
            as_.vbroadcast(s0, imm_word(in));
            as_.vop(VEC_ADD, d, a, s0);
            break;
        case PROG_MI:
            as_.vbroadcast(s0, imm_word(in));
            as_.vop(VEC_MUL, d, a, s0);
            as_.vop(VEC_CMPEQ, s0, s0, s0);
            as_.vop(VEC_SUB, d, d, s0);
            break;
        case PROG_RI:
            as_.vshift_imm(SHIFT_RIGHT, s0, a, static_cast<int>(31 - in.imm));
            as_.vshift_imm(SHIFT_LEFT, d, a, static_cast<int>(in.imm));
            as_.vop(VEC_OR, d, d, s0);
            break;
        case PROG_SK:
            as_.vbroadcast(s0, imm_word(in));
            as_.vop(VEC_SUB, d, s0, b);
            break;
        case PROG_TK:
            lookup(b);
            as_.vbroadcast(VSCRATCH[1], imm_word(in));
            as_.vop(VEC_XOR, d, s0, VSCRATCH[1]);
            break;
        case PROG_RK:
            as_.vbroadcast(s2, imm_word(in));
            vector_r(d, s2, b);
            break;
        case PROG_MIX_X:
        case PROG_MIX_A:
        case PROG_MIX_S:
            as_.vbroadcast(s0, imm_word(in));
            as_.vop(VEC_XOR, s0, b, s0);
            as_.vop(in.op == PROG_MIX_X ? VEC_XOR : in.op == PROG_MIX_A ? VEC_ADD : VEC_SUB, d, a, s0);
            break;
        default: break;
        }
    }

    Assembler& as_;
    const BlockProgram& program_;
    NativeKind kind_;
    int groups_;
    const VInstr* code_;
    int count_;
    const int* first_use_;
    bool vector_ = false;
    int alloc_[16] = {};
    int alloc_count_ = 0;
    int vregs_ = 0;
    int bs_ = 0;
    int frame_ = 0;
    int frame_end_ = 0;
    int slot_[MAX_VREGS] = {};
    int loc_[MAX_VREGS] = {};
    bool dirty_[MAX_VREGS] = {};
    bool at_input_[MAX_VREGS] = {};
    int input_word_[MAX_VREGS] = {};
    int input_group_[MAX_VREGS] = {};
    int nxt_[MAX_VREGS] = {};
    int owner_[16] = {};
    bool pinned_[16] = {};
};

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
    auto* first_use = static_cast<int*>(core_alloc(MAX_VREGS, sizeof(int)));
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
        Generator(as, program, kind, groups, code, count, first_use).run();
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
