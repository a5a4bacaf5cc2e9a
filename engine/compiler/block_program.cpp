#include "block_program.h"

#include <utility>

#include "core/allocation.h"
#include "round_lowering.h"
#include "round_schedule.h"

namespace {

// Appends one round to the code: the live operations in the order of
// schedule_round, their temporaries in registers from `words` on (a
// register is reused once its value is dead, also as the destination of the
// operation that reads it last), the operations on the way from the
// receiving word to the result in that word's register. It keeps for every
// block word an estimate of the cycle it is ready, which orders the chains
// of the next rounds.
class ProgramWriter {
public:
    // tables: as for lower_round.
    ProgramWriter(BlockProgram& program, const ProgramCosts& costs, bool tables)
        : program_(program), costs_(costs), tables_(tables)
    {
    }

    // False when the round needs more registers than a program has.
    bool round(const CipherDesc& desc, std::uint32_t k, int din, int acc, ProgOp mix)
    {
        // Built twice, with and without sparing the data word a constant of
        // its own (which saves a copy, or costs an operation that would have
        // merged with another): the one with fewer operations. Where sparing
        // chose nothing, the two are the same and one is built.
        RoundNodes spared(ready_[din], ready_[acc], costs_);
        bool spare_chose = false;
        const int spared_result = lower_round(desc, k, mix, true, tables_, spared, spare_chose);
        if (spared_result == ACC_VALUE)
            return true;
        int spared_order[MAX_ROUND_NODES], plain_order[MAX_ROUND_NODES];
        const int spared_count = schedule_round(spared, spared_result, spared_order);
        if (!spare_chose)
            return write(spared, spared_result, spared_order, spared_count, din, acc);
        RoundNodes plain(ready_[din], ready_[acc], costs_);
        const int plain_result = lower_round(desc, k, mix, false, tables_, plain, spare_chose);
        const int plain_count = schedule_round(plain, plain_result, plain_order);
        if (plain_count < spared_count)
            return write(plain, plain_result, plain_order, plain_count, din, acc);
        return write(spared, spared_result, spared_order, spared_count, din, acc);
    }

    void end() { program_.code[program_.length] = {PROG_END, 0, 0, 0, 0}; }

private:
    bool write(const RoundNodes& nodes, int result, const int* order, int placed, int din, int acc)
    {
        int last_use[MAX_ROUND_NODES] = {};
        for (int i = 0; i < placed; ++i) {
            const RoundNode& n = nodes.node(order[i]);
            if (reads_a(n.op))
                last_use[n.a] = order[i];
            if (reads_b(n.op))
                last_use[n.b] = order[i];
        }

        int reg[MAX_ROUND_NODES];
        reg[DATA_VALUE] = din;
        reg[ACC_VALUE] = acc;
        bool busy[MAX_PROGRAM_REGS] = {};
        for (int i = 0; i < placed; ++i) {
            const int id = order[i];
            const RoundNode& n = nodes.node(id);
            const int a = reads_a(n.op) ? reg[n.a] : 0;
            const int b = reads_b(n.op) ? reg[n.b] : 0;
            const bool a_dies = reads_a(n.op) && last_use[n.a] == id && a >= program_.words;
            const bool b_dies = reads_b(n.op) && last_use[n.b] == id && b >= program_.words;
            if (a_dies)
                busy[a] = false;
            if (b_dies)
                busy[b] = false;
            int r = acc;
            if (!n.into_acc) {
                // The register of the left operand first: the scalar code
                // computes most operations in it in place.
                if (a_dies) {
                    r = a;
                } else if (b_dies) {
                    r = b;
                } else {
                    r = program_.words;
                    while (r < MAX_PROGRAM_REGS && busy[r])
                        ++r;
                    if (r == MAX_PROGRAM_REGS)
                        return false;
                }
                busy[r] = true;
                if (r + 1 > program_.regs)
                    program_.regs = r + 1;
            }
            reg[id] = r;
            put(n.op, r, a, b, n.imm);
        }
        ready_[acc] = nodes.node(result).ready;
        return true;
    }

    void put(ProgOp op, int dst, int a, int b, std::uint32_t imm)
    {
        program_.code[program_.length++] = {op, static_cast<std::uint8_t>(dst), static_cast<std::uint8_t>(a),
                                            static_cast<std::uint8_t>(b), imm};
    }

    BlockProgram& program_;
    const ProgramCosts& costs_;
    bool tables_;
    int ready_[MAX_WORDS] = {};
};

}  // namespace

namespace {

// The rounds of passes first to first + count - 1 of the direction, the
// block words in registers 0 .. words - 1 at the start of the first of them
// and every word taken as ready at its start.
bool compile_passes(const CipherDesc& desc, Direction direction, const ProgramCosts& costs, int first, int count,
                    BlockProgram& program)
{
    program = {};
    const int rounds = count * desc.steps;
    const long capacity = static_cast<long>(rounds) * (MAX_ROUND_NODES - FIRST_NODE) + 1;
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
    const bool encrypt = direction == Direction::ENCRYPT;
    ProgramWriter writer(program, costs, encrypt ? costs.encryption_tables : costs.decryption_tables);
    for (int pass = first; pass < first + count; ++pass) {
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
            const ProgOp mix = st.op ? PROG_MIX_X : encrypt ? PROG_MIX_A : PROG_MIX_S;
            if (!writer.round(desc, k, din, acc, mix)) {
                free_program(program);
                return false;
            }
            std::swap(map[st.target], map[st.source]);
        }
    }
    writer.end();
    for (int i = 0; i < desc.words; ++i)
        program.out_map[i] = static_cast<std::uint8_t>(map[i]);
    return true;
}

}  // namespace

bool compile_program(const CipherDesc& desc, Direction direction, const ProgramCosts& costs, BlockProgram& program)
{
    return compile_passes(desc, direction, costs, 0, desc.passes, program);
}

bool compile_pass(const CipherDesc& desc, int pass, const ProgramCosts& costs, BlockProgram& program)
{
    return compile_passes(desc, Direction::ENCRYPT, costs, pass, 1, program);
}

void free_program(BlockProgram& program)
{
    core_free(program.code);
    program.code = nullptr;
    program.length = 0;
}
