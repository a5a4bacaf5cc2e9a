#include "block_program.h"

#include <utility>

#include "core/allocation.h"
#include "core/block_transform.h"

namespace {

// A value inside one round: a constant, or the result of node `id` (id 0 is
// the data word that F reads).
struct Value {
    bool is_const;
    std::uint32_t c;
    int id;
};

Value constant(std::uint32_t c)
{
    return {true, c, 0};
}

// One operation of a round before registers are assigned; a and b are value
// ids (unused ones are 0).
struct Node {
    std::uint8_t op;
    int a, b;
    std::uint32_t imm;
};

constexpr int DATA_VALUE = 0;
constexpr int MAX_ROUND_NODES = MAX_FUNCSIZE;  // funcsize - 1 inner nodes, plus the data word

// Builds the operations of F for one round: constants folded, immediate forms
// for constant operands, and equal operations merged.
class RoundBuilder {
public:
    RoundBuilder(const CipherDesc& desc, std::uint32_t k) : desc_(desc), k_(k)
    {
        nodes_[DATA_VALUE] = {PROG_END, 0, 0, 0};
        count_ = 1;
    }

    Value build()
    {
        leaf_counter_ = 0;
        return walk(0);
    }

    int count() const { return count_; }
    const Node& node(int id) const { return nodes_[id]; }

    // The root with a last xor by a constant taken apart, so that the mix can
    // fold that constant into the key word: F = k ^ root = (k ^ c) ^ z.
    void split_root(Value root, int& id, std::uint32_t& imm) const
    {
        id = root.id;
        imm = k_;
        if (id != DATA_VALUE && nodes_[id].op == PROG_XI) {
            imm ^= nodes_[id].imm;
            id = nodes_[id].a;
        }
    }

private:
    Value walk(int pos)
    {
        // Leaves are met left subtree first, as the reference walk meets them.
        if (pos >= desc_.funcsize - 1)
            return desc_.node_list[leaf_counter_++].leaf ? Value{false, 0, DATA_VALUE} : constant(k_);
        const Value a = walk(2 * pos + 1);
        const Value b = walk(2 * pos + 2);
        return combine(desc_.node_list[pos].opcode, a, b);
    }

    Value combine(int opcode, Value a, Value b)
    {
        if (a.is_const && b.is_const)
            return constant(apply_op(opcode, a.c, b.c, desc_.P));
        switch (opcode) {
        case OP_X:
            if (a.is_const)
                std::swap(a, b);
            if (b.is_const)
                return xor_imm(a.id, b.c);
            if (a.id == b.id)
                return constant(0);
            return commutative(PROG_X, a.id, b.id);
        case OP_M:
            if (a.is_const)
                std::swap(a, b);
            if (b.is_const)
                return mul_imm(a.id, b.c);
            return commutative(PROG_M, a.id, b.id);
        case OP_A:
            if (a.is_const)
                std::swap(a, b);
            if (b.is_const)
                return add_imm(a.id, b.c);
            return commutative(PROG_A, a.id, b.id);
        case OP_S:
            if (b.is_const)
                return add_imm(a.id, 0u - b.c);
            if (a.is_const)
                return emit(PROG_SK, 0, b.id, a.c);
            if (a.id == b.id)
                return constant(0);
            return emit(PROG_S, a.id, b.id, 0);
        case OP_T:
            // A constant index reads one word of P: T becomes an xor.
            if (b.is_const)
                return xor_imm(a.id, desc_.P[b.c & 31u]);
            if (a.is_const)
                return emit(PROG_TK, 0, b.id, a.c);
            return emit(PROG_T, a.id, b.id, 0);
        default:
            if (b.is_const)
                return emit(PROG_RI, a.id, 0, b.c & 31u);
            // Both shifts of R only move bits around, so all-zero and
            // all-one words come out as they went in, whatever the count.
            if (a.is_const && (a.c == 0 || a.c == ~0u))
                return a;
            if (a.is_const)
                return emit(PROG_RK, 0, b.id, a.c);
            return emit(PROG_R, a.id, b.id, 0);
        }
    }

    Value xor_imm(int a, std::uint32_t c)
    {
        if (c == 0)
            return {false, 0, a};
        if (a != DATA_VALUE && nodes_[a].op == PROG_XI)
            return xor_imm(nodes_[a].a, c ^ nodes_[a].imm);
        return emit(PROG_XI, a, 0, c);
    }

    Value add_imm(int a, std::uint32_t c)
    {
        if (c == 0)
            return {false, 0, a};
        if (a != DATA_VALUE && nodes_[a].op == PROG_AI)
            return add_imm(nodes_[a].a, c + nodes_[a].imm);
        return emit(PROG_AI, a, 0, c);
    }

    Value mul_imm(int a, std::uint32_t c)
    {
        if (c == 0)
            return constant(1);  // a * 0 + 1
        if (c == 1)
            return add_imm(a, 1);
        return emit(PROG_MI, a, 0, c);
    }

    Value commutative(std::uint8_t op, int a, int b)
    {
        return a < b ? emit(op, a, b, 0) : emit(op, b, a, 0);
    }

    Value emit(std::uint8_t op, int a, int b, std::uint32_t imm)
    {
        for (int id = 1; id < count_; ++id) {
            const Node& n = nodes_[id];
            if (n.op == op && n.a == a && n.b == b && n.imm == imm)
                return {false, 0, id};
        }
        nodes_[count_] = {op, a, b, imm};
        return {false, 0, count_++};
    }

    const CipherDesc& desc_;
    std::uint32_t k_;
    int leaf_counter_ = 0;
    int count_ = 0;
    Node nodes_[MAX_ROUND_NODES];
};

// Marks the nodes that the root needs, and for each the last node that reads
// it (count for the root, which the mix reads).
void find_uses(const RoundBuilder& builder, int root_id, bool* live, int* last_use)
{
    const int count = builder.count();
    live[root_id] = true;
    last_use[root_id] = count;
    const auto use = [&](int value, int reader) {
        live[value] = true;
        if (last_use[value] == 0)
            last_use[value] = reader;  // readers are met from the last one back
    };
    for (int id = count - 1; id > DATA_VALUE; --id) {
        if (!live[id])
            continue;
        const Node& n = builder.node(id);
        if (reads_a(n.op))
            use(n.a, id);
        if (reads_b(n.op))
            use(n.b, id);
    }
}

// Appends one round to the code: the live operations of F in order, their
// temporaries in registers from `words` on (a register is reused once its
// value is dead, also as the destination of the operation that reads it
// last), then the mix into register acc.
class ProgramWriter {
public:
    ProgramWriter(BlockProgram& program) : program_(program) {}

    void round(const CipherDesc& desc, std::uint32_t k, int din, int acc, int mix)
    {
        RoundBuilder builder(desc, k);
        const Value root = builder.build();
        if (root.is_const) {
            // F does not depend on d for this key word: the mix is an immediate.
            const std::uint32_t f = k ^ root.c;
            if (mix == PROG_MIX_X)
                put(PROG_XI, acc, acc, 0, f);
            else
                put(PROG_AI, acc, acc, 0, mix == PROG_MIX_A ? f : 0u - f);
            return;
        }
        int root_id;
        std::uint32_t imm;
        builder.split_root(root, root_id, imm);

        const int count = builder.count();
        bool live[MAX_ROUND_NODES] = {};
        int last_use[MAX_ROUND_NODES] = {};
        find_uses(builder, root_id, live, last_use);

        int reg[MAX_ROUND_NODES];
        reg[DATA_VALUE] = din;
        bool busy[MAX_PROGRAM_REGS] = {};
        for (int id = 1; id < count; ++id) {
            if (!live[id])
                continue;
            const Node& n = builder.node(id);
            const int a = reads_a(n.op) ? reg[n.a] : 0;
            const int b = reads_b(n.op) ? reg[n.b] : 0;
            if (reads_a(n.op) && last_use[n.a] == id && n.a != DATA_VALUE)
                busy[a] = false;
            if (reads_b(n.op) && last_use[n.b] == id && n.b != DATA_VALUE)
                busy[b] = false;
            int r = program_.words;
            while (busy[r])
                ++r;
            busy[r] = true;
            reg[id] = r;
            if (r + 1 > program_.regs)
                program_.regs = r + 1;
            put(n.op, r, a, b, n.imm);
        }
        put(static_cast<std::uint8_t>(mix), acc, acc, reg[root_id], imm);
    }

    void end() { program_.code[program_.length] = {PROG_END, 0, 0, 0, 0}; }

private:
    void put(std::uint8_t op, int dst, int a, int b, std::uint32_t imm)
    {
        program_.code[program_.length++] = {op, static_cast<std::uint8_t>(dst), static_cast<std::uint8_t>(a),
                                            static_cast<std::uint8_t>(b), imm};
    }

    BlockProgram& program_;
};

}  // namespace

bool compile_program(const CipherDesc& desc, Direction direction, BlockProgram& program)
{
    program = {};
    const int rounds = desc.passes * desc.steps;
    // Each inner node of F gives at most one operation, and the mix one more.
    const long capacity = static_cast<long>(rounds) * desc.funcsize + 1;
    program.code = static_cast<ProgInstr*>(core_alloc(static_cast<std::size_t>(capacity), sizeof(ProgInstr)));
    if (!program.code)
        return false;
    program.words = desc.words;
    program.regs = desc.words;
    program.rounds = rounds;
    for (int i = 0; i < 32; ++i)
        program.P[i] = desc.P[i];

    // map[i] is the register that holds block word i. A step only exchanges
    // two entries: the word that F read moves, the mixed word takes its place.
    int map[MAX_WORDS];
    for (int i = 0; i < desc.words; ++i)
        map[i] = i;
    ProgramWriter writer(program);
    const bool encrypt = direction == Direction::ENCRYPT;
    for (int pass = 0; pass < desc.passes; ++pass) {
        for (int i = 0; i < desc.steps; ++i) {
            // Decryption meets the rounds of encryption in reverse order, each
            // with its key word; F reads the word that encryption moved to
            // source, and the mix is undone in target.
            const int step = encrypt ? i : desc.steps - 1 - i;
            const int key_pass = encrypt ? pass : desc.passes - 1 - pass;
            const RoundStep& st = desc.step_list[step];
            const std::uint32_t k = desc.K[key_pass * desc.steps + step];
            const int din = encrypt ? map[st.target] : map[st.source];
            const int acc = encrypt ? map[st.source] : map[st.target];
            const int mix = st.op ? PROG_MIX_X : encrypt ? PROG_MIX_A : PROG_MIX_S;
            writer.round(desc, k, din, acc, mix);
            std::swap(map[st.target], map[st.source]);
        }
    }
    writer.end();
    for (int i = 0; i < desc.words; ++i)
        program.out_map[i] = static_cast<std::uint8_t>(map[i]);
    return true;
}

void free_program(BlockProgram& program)
{
    core_free(program.code);
    program.code = nullptr;
    program.length = 0;
}
