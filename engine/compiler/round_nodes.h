// The operations of one round of a program before registers are given to
// them: value ids, the data word and the receiving word first, then the
// operations that the lowering of F emits, equal ones merged, each with an
// estimate of when its result is ready.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/cipher_desc.h"
#include "program_costs.h"

// Value ids of a round: 0 is the data word that F reads, 1 the word that
// receives F (the mix's), the operations of the round from 2 on.
inline constexpr int DATA_VALUE = 0;
inline constexpr int ACC_VALUE = 1;
inline constexpr int FIRST_NODE = 2;

// Every inner node of F gives at most three operations (itself, the constant
// and the one scaled term of the chain it closes), the mix three more.
inline constexpr int MAX_ROUND_NODES = FIRST_NODE + 3 * MAX_FUNCSIZE + 3;

// One operation of a round before registers are assigned; a and b are value
// ids (unused ones are 0). `ready` estimates the cycle its result is ready;
// `into_acc` marks the operations on the way from the receiving word to the
// round's result, which write that word's register in place.
struct RoundNode {
    ProgOp op;
    int a, b;
    std::uint32_t imm;
    int ready;
    bool into_acc;
};

// The operations of one round, equal ones merged. Ids 0 and 1 stand for the
// data word and the receiving word; every operation gets an estimate of the
// cycle its result is ready, and the ones on the way from the receiving word
// are marked (into_acc).
class RoundNodes {
public:
    RoundNodes(int data_ready, int acc_ready, const ProgramCosts& costs) : costs_(costs)
    {
        nodes_[DATA_VALUE] = {PROG_END, 0, 0, 0, data_ready, false};
        nodes_[ACC_VALUE] = {PROG_END, 0, 0, 0, acc_ready, true};
    }

    int count() const { return count_; }
    const RoundNode& node(int id) const { return nodes_[id]; }
    int ready(int id) const { return nodes_[id].ready; }
    // The operation of a value, PROG_END for the two words.
    ProgOp op(int id) const { return id >= FIRST_NODE ? nodes_[id].op : PROG_END; }

    // The operation if the round has it already, else -1.
    int find(ProgOp op, int a, int b, std::uint32_t imm) const
    {
        for (unsigned slot = hash(op, a, b, imm);; slot = (slot + 1) % HASH_SLOTS) {
            const int id = slots_[slot];
            if (id == 0)
                return -1;
            const RoundNode& n = nodes_[id];
            if (n.op == op && n.a == a && n.b == b && n.imm == imm)
                return id;
        }
    }

    int emit(ProgOp op, int a, int b, std::uint32_t imm)
    {
        const int found = find(op, a, b, imm);
        if (found >= 0)
            return found;
        const OperandDelay d = costs_.delay(op);
        int ready = 0;
        bool into_acc = false;
        if (reads_a(op)) {
            ready = nodes_[a].ready + d.a;
            into_acc = nodes_[a].into_acc;
        }
        if (reads_b(op)) {
            ready = std::max(ready, nodes_[b].ready + d.b);
            into_acc = into_acc || nodes_[b].into_acc;
        }
        nodes_[count_] = {op, a, b, imm, ready, into_acc};
        read_[count_] = false;
        if (reads_a(op))
            read_[a] = true;
        if (reads_b(op))
            read_[b] = true;
        unsigned slot = hash(op, a, b, imm);
        while (slots_[slot] != 0)
            slot = (slot + 1) % HASH_SLOTS;
        slots_[slot] = static_cast<std::uint8_t>(count_);
        return count_++;
    }

    const ProgramCosts& costs() const { return costs_; }

    int commutative(ProgOp op, int a, int b) { return a < b ? emit(op, a, b, 0) : emit(op, b, a, 0); }

    int xor_imm(int a, std::uint32_t c)
    {
        if (c == 0)
            return a;
        if (op(a) == PROG_XI)
            return xor_imm(nodes_[a].a, c ^ nodes_[a].imm);
        if (op(a) == PROG_TK)
            return emit(PROG_TK, 0, nodes_[a].b, c ^ nodes_[a].imm);
        return emit(PROG_XI, a, 0, c);
    }

    int add_imm(int a, std::uint32_t c)
    {
        if (c == 0)
            return a;
        if (op(a) == PROG_AI)
            return add_imm(nodes_[a].a, c + nodes_[a].imm);
        return emit(PROG_AI, a, 0, c);
    }

    // c - a.
    int sub_from(std::uint32_t c, int a)
    {
        if (op(a) == PROG_AI)
            return emit(PROG_SK, 0, nodes_[a].a, c - nodes_[a].imm);
        return emit(PROG_SK, 0, a, c);
    }

    // Whether the value is read after the chain that takes it now: a block
    // word, or an operation that another one reads already.
    bool stays(int id) const { return id < FIRST_NODE || read_[id]; }

private:
    // The operations of the round by what they compute, for find: open
    // addressing over twice as many slots as a round has operations, 0 for
    // an empty slot (no operation has that id).
    static constexpr unsigned HASH_SLOTS = 256;
    static_assert(HASH_SLOTS >= 2 * MAX_ROUND_NODES && MAX_ROUND_NODES <= 256);

    static unsigned hash(ProgOp op, int a, int b, std::uint32_t imm)
    {
        std::uint32_t h = (static_cast<std::uint32_t>(op) * 0x9e3779b9u) ^ (static_cast<std::uint32_t>(a) << 8) ^
                          (static_cast<std::uint32_t>(b) << 16) ^ imm;
        h *= 0x85ebca6bu;
        return (h >> 24) % HASH_SLOTS;
    }

    const ProgramCosts& costs_;
    int count_ = FIRST_NODE;
    RoundNode nodes_[MAX_ROUND_NODES];
    bool read_[MAX_ROUND_NODES];  // read_[id]: an operation of the round reads id
    std::uint8_t slots_[HASH_SLOTS] = {};
};
