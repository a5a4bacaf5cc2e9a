// Encryption with the rounds of a block in groups of independent steps
// (step_groups.h), F of each group computed in the lanes of AVX2
// registers, one step to a lane.
//
// The block lives in ymm8 to ymm11, eight slots to a register. A step's
// lane is its mixed slot's place in its register, so the words that take
// the mixes are in their lanes already: the group reads them with at most
// three blends, and its results go back with one blend per register. The
// words that F reads come to the lanes with one vpermd per register and
// blends. F itself is the tree of the description with each lane's round key
// in its leaves: the parts that depend on the key alone are constants of
// eight words in the data, the others instructions on eight lanes at once.
// Lanes that no step of the group takes compute with zeros and are dropped.
#include <algorithm>
#include <cstring>

#include "avx2_select.h"
#include "code_memory.h"
#include "codegen_types.h"
#include "core/allocation.h"
#include "core/func_tree.h"
#include "engine/compiler/native_code.h"
#include "engine/compiler/operator_lowering.h"
#include "engine/compiler/step_groups.h"
#include "frame.h"

namespace {

constexpr int BLOCK_REG0 = 8;  // ymm8 to ymm11 hold the block
constexpr int POOL = 8;        // ymm0 to ymm7 hold the values of F
constexpr Ymm INDEX = VSCRATCH[3];
constexpr Ymm PART = VSCRATCH[2];

using Lanes = std::uint32_t[GROUP_LANES];

// A value of F for the eight lanes: a constant (one word per lane) or a
// register of the pool.
struct Value {
    bool is_const;
    Lanes c;
    int reg;
};

// The constants of eight words that the code reads, laid out in the data
// after the shared ones.
struct ConstantData {
    unsigned char* data;
    std::size_t capacity;
    std::size_t used = DATA_CONSTANTS;
    bool failed = false;

    // Where the constant lies.
    int put(const Lanes& c)
    {
        if (used + VECTOR_BYTES > capacity) {
            failed = true;
            return DATA_CONSTANTS;
        }
        std::memcpy(data + used, c, VECTOR_BYTES);
        const int at = static_cast<int>(used);
        used += VECTOR_BYTES;
        return at;
    }
};

// dst = the words of the slots, lane by lane (a slot of -1: any word);
// returns the register that holds them, a block register itself when
// one holds them all in their lanes. The registers whose words are out of
// their lanes are permuted side by side, and the parts blended in a tree
// (two levels for four registers), so that the words wait on no more than
// one permutation and two blends. Takes the scratch registers but the
// fourth (ymm15) after the index.
//
// The results of the group before are still in their register (`fresh`,
// with the slot of each of its lanes) while their blends into the block
// are not done yet: a word that the group before wrote is taken from there
// (at the same place in the register), unless that makes a fifth part.
struct Fresh {
    int reg = -1;
    int slot[GROUP_LANES];
};

int gather(Assembler& as, ConstantData& data, const int (&slots)[GROUP_LANES], int dst, const Fresh& fresh)
{
    constexpr int FRESH_PART = 4;
    unsigned lanes[5] = {};
    bool in_place[5] = {true, true, true, true, true};
    Lanes index = {};
    for (int l = 0; l < GROUP_LANES; ++l) {
        if (slots[l] < 0)
            continue;
        const int at = slots[l] % 8;
        const int j = fresh.reg >= 0 && fresh.slot[at] == slots[l] ? FRESH_PART : slots[l] / 8;
        lanes[j] |= 1u << l;
        in_place[j] = in_place[j] && at == l;
        index[l] = static_cast<std::uint32_t>(at);
    }
    if (lanes[FRESH_PART] && std::count_if(lanes, lanes + 5, [](unsigned m) { return m != 0; }) > 4)
        return gather(as, data, slots, dst, Fresh{});
    // The parts: a register that holds its lanes' words, and those lanes.
    int reg[4] = {};
    unsigned mask[4] = {};
    int parts = 0;
    bool permuted = false;
    const int temps[4] = {dst, PART.code, VSCRATCH[0].code, VSCRATCH[1].code};
    for (int j = 0; j < 5; ++j) {
        if (!lanes[j])
            continue;
        if (!in_place[j] && !permuted) {
            as.vmov(INDEX, data_at(data.put(index)));
            permuted = true;
        }
        const int source = j == FRESH_PART ? fresh.reg : BLOCK_REG0 + j;
        reg[parts] = in_place[j] ? source : temps[parts];
        if (!in_place[j])
            as.vop(VEC_PERM, Ymm{reg[parts]}, INDEX, Ymm{source});
        mask[parts++] = lanes[j];
    }
    if (parts == 1) {
        // One register holds them all, permuted into dst or in place.
        return reg[0];
    }
    as.vblend(Ymm{dst}, Ymm{reg[0]}, Ymm{reg[1]}, static_cast<int>(mask[1]));
    if (parts == 3)
        as.vblend(Ymm{dst}, Ymm{dst}, Ymm{reg[2]}, static_cast<int>(mask[2]));
    if (parts == 4) {
        const Ymm pair = VSCRATCH[0];
        as.vblend(pair, Ymm{reg[2]}, Ymm{reg[3]}, static_cast<int>(mask[3]));
        as.vblend(Ymm{dst}, Ymm{dst}, pair, static_cast<int>(mask[2] | mask[3]));
    }
    return dst;
}

class LaneWriter {
public:
    LaneWriter(const CipherDesc& desc, Assembler& as, ConstantData& data) : desc_(desc), as_(as), data_(data) {}

    bool failed() const { return failed_ || data_.failed || as_.overflow; }

    // One group: F of every step in its lane, the mixes, the results into
    // the mixed slots.
    void group(const GroupedStep* steps, int n)
    {
        int read[GROUP_LANES], mixed[GROUP_LANES];
        std::fill(read, read + GROUP_LANES, -1);
        std::fill(mixed, mixed + GROUP_LANES, -1);
        Lanes key = {};
        unsigned xor_lanes = 0, add_lanes = 0;
        for (int i = 0; i < n; ++i) {
            const int l = step_lane(steps[i]);
            read[l] = steps[i].read_slot;
            mixed[l] = steps[i].mixed_slot;
            key_[l] = key[l] = desc_.K[steps[i].round];
            (steps[i].op ? xor_lanes : add_lanes) |= 1u << l;
        }
        for (int l = 0; l < GROUP_LANES; ++l)
            if (read[l] < 0)
                key_[l] = 0;
        std::fill(busy_, busy_ + POOL, false);
        if (fresh_.reg >= 0)
            busy_[fresh_.reg] = true;
        const int taken = take();
        data_reg_ = gather(as_, data_, read, taken, fresh_);
        if (data_reg_ != taken)
            busy_[taken] = false;
        if (fresh_.reg >= 0 && data_reg_ != fresh_.reg)
            busy_[fresh_.reg] = false;
        leaf_ = 0;
        const Value root = walk(0);
        // At least one leaf is the data word, so the root is never constant.
        int r = root.reg;
        if (root.is_const)
            r = load_constant(root.c);
        release_data();
        const int s = gather(as_, data_, mixed, take(), Fresh{});
        const Mem k = data_at(data_.put(key));
        if (!add_lanes || !xor_lanes) {
            VInstr mix{};
            mix.op = add_lanes ? PROG_MIX_A : PROG_MIX_X;
            mix.constant = k.disp;
            select_avx2(as_, mix, Ymm{r}, Ymm{s}, Ymm{r});
        } else {
            const Ymm f = VSCRATCH[1];
            as_.vop(VEC_XOR, f, Ymm{r}, k);
            as_.vop(VEC_XOR, VSCRATCH[0], Ymm{s}, f);
            as_.vop(VEC_ADD, Ymm{r}, Ymm{s}, f);
            as_.vblend(Ymm{r}, Ymm{r}, VSCRATCH[0], static_cast<int>(xor_lanes));
        }
        unsigned into[4] = {};
        for (int l = 0; l < GROUP_LANES; ++l)
            if (mixed[l] >= 0)
                into[mixed[l] / 8] |= 1u << l;
        for (int j = 0; j < 4; ++j)
            if (into[j])
                as_.vblend(Ymm{BLOCK_REG0 + j}, Ymm{BLOCK_REG0 + j}, Ymm{r}, static_cast<int>(into[j]));
        fresh_.reg = r;
        for (int l = 0; l < GROUP_LANES; ++l)
            fresh_.slot[l] = mixed[l];
    }

private:
    int take()
    {
        for (int r = 0; r < POOL; ++r)
            if (!busy_[r]) {
                busy_[r] = true;
                return r;
            }
        failed_ = true;
        return 0;
    }

    void release(const Value& v)
    {
        if (!v.is_const && v.reg != data_reg_ && v.reg < POOL)
            busy_[v.reg] = false;
    }

    void release_data()
    {
        if (data_reg_ < POOL)
            busy_[data_reg_] = false;
    }

    int load_constant(const Lanes& c)
    {
        const int r = take();
        as_.vmov(Ymm{r}, data_at(data_.put(c)));
        return r;
    }

    // The register for the result of an operation on a and b: one that
    // dies in it, else a new one.
    int result(const Value& a, const Value& b)
    {
        release(a);
        release(b);
        return take();
    }

    Value walk(int pos)
    {
        if (pos >= desc_.funcsize - 1) {
            Value v{};
            if (desc_.node_list[leaf_++].leaf) {
                v.reg = data_reg_;
            } else {
                v.is_const = true;
                std::copy(key_, key_ + GROUP_LANES, v.c);
            }
            return v;
        }
        const Value a = walk(2 * pos + 1);
        const Value b = walk(2 * pos + 2);
        return combine(desc_.node_list[pos].opcode, a, b);
    }

    Value combine(Opcode opcode, const Value& a, const Value& b)
    {
        Value v{};
        if (a.is_const && b.is_const) {
            v.is_const = true;
            for (int l = 0; l < GROUP_LANES; ++l)
                v.c[l] = apply_op(opcode, a.c[l], b.c[l], desc_.P);
            return v;
        }
        v.reg = result(a, b);
        VInstr in{};
        in.fold = false;
        const Ymm d{v.reg};
        const Ymm ra{a.is_const ? 0 : a.reg}, rb{b.is_const ? 0 : b.reg};
        if (!a.is_const && !b.is_const) {
            in.op = register_form(opcode);
            select_avx2(as_, in, d, ra, rb);
            return v;
        }
        // One constant, in the form and with the imm of the one rule, lane
        // by lane.
        const Value& c = a.is_const ? a : b;
        const Ymm r = a.is_const ? rb : ra;
        const ConstantForm form = constant_form(opcode, a.is_const);
        Lanes imm;
        for (int l = 0; l < GROUP_LANES; ++l)
            imm[l] = form_imm(form.imm, c.c[l], desc_.P);
        if (form.op == PROG_RI) {
            // Counts of their own in every lane: both shifts by the counts
            // in the data.
            Lanes right;
            for (int l = 0; l < GROUP_LANES; ++l)
                right[l] = 31u - imm[l];
            as_.vop(VEC_SHL_VAR, VSCRATCH[0], r, data_at(data_.put(imm)));
            as_.vop(VEC_SHR_VAR, VSCRATCH[1], r, data_at(data_.put(right)));
            as_.vop(VEC_OR, d, VSCRATCH[0], VSCRATCH[1]);
            return v;
        }
        in.op = form.op;
        in.constant = data_.put(imm);
        select_avx2(as_, in, d, r, r);
        return v;
    }

    const CipherDesc& desc_;
    Assembler& as_;
    ConstantData& data_;
    bool failed_ = false;
    bool busy_[POOL] = {};
    int data_reg_ = 0;
    Fresh fresh_;
    int leaf_ = 0;
    Lanes key_ = {};
};

// The mask of the last register's words when the block does not fill it.
int tail_words(const CipherDesc& desc)
{
    return desc.words % 8;
}

int block_registers(const CipherDesc& desc)
{
    return (desc.words + 7) / 8;
}

// Loads (or, with store, stores) register j's words of the block at base.
void move_words(Assembler& as, const CipherDesc& desc, int j, Ymm reg, const Mem& place, bool store, int mask_at)
{
    if (j < desc.words / 8) {
        if (store)
            as.vmov(place, reg);
        else
            as.vmov(reg, place);
        return;
    }
    as.vmov(INDEX, data_at(mask_at));
    if (store)
        as.vmaskstore(place, INDEX, reg);
    else
        as.vmaskload(reg, INDEX, place);
}

// The code; `complete` false when a group ran out of registers or of data.
NativeCounts write_code(const CipherDesc& desc, const StepGroups& groups, ConstantData& data, Assembler& as,
                        int mask_at, bool& complete)
{
    LaneWriter w(desc, as, data);
    Frame frame;
    layout_frame(frame, 0, ValueRegs::YMM);
    emit_prologue(as, frame, NativeKind::ENCRYPT_GROUPED);
    const int regs = block_registers(desc);
    // ymm0 to ymm3 carry the block before from one block to the next.
    for (int j = 0; j < regs; ++j)
        move_words(as, desc, j, Ymm{j}, at(RSI, 32 * j), false, mask_at);
    const std::size_t top = as.length;
    const EmitCounts before = as.counts;
    for (int j = 0; j < regs; ++j) {
        const Ymm b{BLOCK_REG0 + j};
        if (j < desc.words / 8) {
            as.vop(VEC_XOR, b, Ymm{j}, at(RDI, 32 * j));
        } else {
            move_words(as, desc, j, b, at(RDI, 32 * j), false, mask_at);
            as.vop(VEC_XOR, b, b, Ymm{j});
        }
    }
    for (int g = 0; g < groups.count; ++g)
        w.group(groups.step + groups.start[g], groups.start[g + 1] - groups.start[g]);
    complete = !w.failed();
    // Word i of the block is in slot final_slot[i].
    for (int j = 0; j < regs; ++j) {
        int slots[GROUP_LANES];
        for (int l = 0; l < GROUP_LANES; ++l)
            slots[l] = 8 * j + l < desc.words ? groups.final_slot[8 * j + l] : -1;
        const int r = gather(as, data, slots, j, Fresh{});
        if (r != j)
            as.vblend(Ymm{j}, Ymm{r}, Ymm{r}, 0);
    }
    for (int j = 0; j < regs; ++j)
        move_words(as, desc, j, Ymm{j}, at(RDI, 32 * j), true, mask_at);
    as.alu(ALU_ADD, RDI, static_cast<std::uint32_t>(4 * desc.words));
    as.alu(ALU_CMP, RDI, at(RSP, frame.end));
    as.jne_back(top);
    const NativeCounts counts{0, as.counts.instructions - before.instructions, as.counts.moves - before.moves, 0, 0};
    emit_epilogue(as, frame, NativeKind::ENCRYPT_GROUPED);
    return counts;
}

}  // namespace

NativeResult generate_grouped_encryption(const CipherDesc& desc, NativeCode& out)
{
    out = NativeCode{};
    if (!native_available(NativeKind::ENCRYPT_GROUPED))
        return NativeResult::NO_CODE;
    auto* groups = static_cast<StepGroups*>(core_alloc(1, sizeof(StepGroups)));
    if (!groups)
        return NativeResult::NO_MEMORY;
    group_steps(desc, true, *groups);
    // Each group takes no more than two constants per node of F and four
    // of its own; each node no more than about a hundred bytes of code.
    const std::size_t per_group = 2 * static_cast<std::size_t>(desc.funcsize) + 8;
    const std::size_t data_size = DATA_CONSTANTS + VECTOR_BYTES * (per_group * groups->count + 8);
    const std::size_t capacity = 4096 + static_cast<std::size_t>(groups->count) * (120 * desc.funcsize + 400);
    auto* image = static_cast<unsigned char*>(core_alloc(data_size + capacity, 1));
    NativeResult result = NativeResult::NO_MEMORY;
    if (image) {
        for (int i = 0; i < 32; ++i)
            std::memcpy(image + DATA_P + 4 * i, &desc.P[i], 4);
        Lanes fill;
        std::fill(fill, fill + GROUP_LANES, 31u);
        std::memcpy(image + DATA_31, fill, VECTOR_BYTES);
        std::fill(fill, fill + GROUP_LANES, ~0u);
        std::memcpy(image + DATA_ONES, fill, VECTOR_BYTES);
        Assembler as{image + data_size, capacity, 0, data_size, false};
        ConstantData data{image, data_size};
        Lanes mask = {};
        for (int l = 0; l < tail_words(desc); ++l)
            mask[l] = ~0u;
        const int mask_at = data.put(mask);
        bool complete = false;
        const NativeCounts counts = write_code(desc, *groups, data, as, mask_at, complete);
        result = NativeResult::NO_CODE;
        if (complete && !data.failed && !as.overflow && map_generated(image, data_size, as.length, counts, out)) {
            out.interleaved = 1;
            out.block_bytes = 4 * desc.words;
            result = NativeResult::DONE;
        }
    }
    core_free(image);
    core_free(groups);
    return result;
}
