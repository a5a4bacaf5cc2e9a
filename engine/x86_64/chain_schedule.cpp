#include "chain_schedule.h"

#include <algorithm>
#include <cstring>

#include "engine/compiler/native_code.h"
#include "program_plan.h"

namespace {

// Operations issued a cycle in the schedule: the four ALUs take about two of
// the program's operations a cycle (one to four instructions each).
constexpr int WIDTH = 2;
// How far an operation may move ahead of the program's order: the
// operations of this many rounds. Measured on held-out keys of 2 to 8 words,
// two to four rounds gained the most, eight or more less.
constexpr int WINDOW_ROUNDS = 4;

// A result is an operation's index; the block's input word w is -1 - w.
constexpr int UNREAD = -1 - MAX_WORDS;

// Cycles from each operand to the result in the scalar code: a looked-up
// result takes the index and the load, a product whose + 1 went elsewhere
// the product alone.
OperandDelay delay_of(const VInstr& in)
{
    OperandDelay d = native_costs().delay(in.op);
    if (in.table != 0)
        d.b = 5;
    if (in.fold && (in.op == PROG_M || in.op == PROG_MI)) {
        d.a -= 1;
        d.b -= 1;
    }
    return d;
}

int slowest(const OperandDelay& d)
{
    return std::max(d.a, d.b);
}

// One operation in the schedule.
struct Node {
    int pa, pb;  // the results it reads, UNREAD for an operand it does not read
    OperandDelay delay;
    int longest;            // its own delay and the longest way from its result to the end of the block
    int first_user, users;  // the operations that read its result, in the list of users
    int waiting;            // operands whose operations are not yet scheduled
    int left;               // readers not yet scheduled, and one for a result that the block hands back
    int start;              // the first cycle it may issue in
    bool placed;
};

// What the schedule keeps of the whole block.
struct Block {
    Node* nodes;
    int* users;    // two for each operation
    int* order;    // the operations in their new order
    int* number;   // the new number of each operation's result
    int count;
    int words;
    int input_left[MAX_WORDS];  // as Node::left, for the input words
    int final_def[MAX_WORDS];   // the result that the block hands back as word w
};

// Each operand's result, the users of each result and the longest ways.
void link_nodes(const BlockProgram& program, const VInstr* code, Block& b)
{
    int last_def[MAX_VALUES];
    for (int v = 0; v < MAX_VALUES; ++v)
        last_def[v] = v < program.words ? -1 - v : UNREAD;
    for (int w = 0; w < program.words; ++w)
        b.input_left[w] = 0;
    for (int i = 0; i < b.count; ++i) {
        const VInstr& in = code[i];
        Node& n = b.nodes[i];
        n = {};
        n.pa = reads_a(in.op) ? last_def[in.a] : UNREAD;
        n.pb = reads_b(in.op) ? last_def[in.b] : UNREAD;
        if (n.pb == n.pa)
            n.pb = UNREAD;  // read once, by a; the delay of the slower side
        n.delay = delay_of(in);
        if (n.pb == UNREAD && reads_b(in.op))
            n.delay.a = slowest(n.delay);
        for (const int p : {n.pa, n.pb})
            if (p >= 0)
                ++b.nodes[p].users;
            else if (p != UNREAD)
                ++b.input_left[-1 - p];
        last_def[in.dst] = i;
    }
    for (int w = 0; w < program.words; ++w) {
        b.final_def[w] = last_def[program.out_map[w]];
        if (b.final_def[w] >= 0)
            ++b.nodes[b.final_def[w]].left;
        else
            ++b.input_left[-1 - b.final_def[w]];
    }
    int at = 0;
    for (int i = 0; i < b.count; ++i) {
        Node& n = b.nodes[i];
        n.first_user = at;
        at += n.users;
        n.left += n.users;
        n.users = 0;
    }
    for (int i = 0; i < b.count; ++i)
        for (const int p : {b.nodes[i].pa, b.nodes[i].pb})
            if (p >= 0) {
                Node& r = b.nodes[p];
                b.users[r.first_user + r.users++] = i;
                ++b.nodes[i].waiting;
            }
    for (int i = b.count - 1; i >= 0; --i) {
        Node& n = b.nodes[i];
        int after = 0;
        for (int u = 0; u < n.users; ++u) {
            const Node& r = b.nodes[b.users[n.first_user + u]];
            after = std::max(after, (r.pa == i ? r.delay.a : r.delay.b) - slowest(r.delay) + r.longest);
        }
        n.longest = slowest(n.delay) + after;
    }
}

// Values live before the first operation: the input words read or handed back.
int live_inputs(const Block& b)
{
    int live = 0;
    for (int w = 0; w < b.words; ++w)
        live += b.input_left[w] > 0 ? 1 : 0;
    return live;
}

// Places operation i in the cycle; the operations before `horizon` that it
// leaves with nothing to wait for join the ready ones.
void place(Block& b, int i, int cycle, int horizon, int& live, int* ready, int& readies)
{
    Node& n = b.nodes[i];
    n.placed = true;
    const int done = cycle + slowest(n.delay);
    live += n.left > 0 ? 1 : 0;
    for (const int p : {n.pa, n.pb})
        if (p >= 0 ? --b.nodes[p].left == 0 : p != UNREAD && --b.input_left[-1 - p] == 0)
            --live;
    for (int u = 0; u < n.users; ++u) {
        const int j = b.users[n.first_user + u];
        Node& r = b.nodes[j];
        const int d = r.pa == i ? r.delay.a : r.delay.b;
        r.start = std::max(r.start, done + d - slowest(r.delay));
        if (--r.waiting == 0 && j < horizon)
            ready[readies++] = j;
    }
}

// The list schedule, into b.order. While as many values live as the
// registers hold, the program's own order goes on (it keeps few
// temporaries). The ready operations lie within the window from the oldest
// one not placed; `ready` has room for every operation.
void list_schedule(Block& b, int window, int registers, int* ready)
{
    int live = live_inputs(b);
    int readies = 0, horizon = 0;
    int placed = 0, oldest = 0;
    for (int cycle = 0; placed < b.count;) {
        for (; horizon < std::min(b.count, oldest + window); ++horizon)
            if (b.nodes[horizon].waiting == 0)
                ready[readies++] = horizon;
        int issued = 0, next = cycle + 1 + window * 8;  // the first cycle after this one that something can issue in
        while (issued < WIDTH) {
            int best = -1;
            if (live >= registers) {
                best = static_cast<int>(std::find(ready, ready + readies, oldest) - ready);
            } else {
                for (int k = 0; k < readies; ++k) {
                    const int i = ready[k];
                    const Node& n = b.nodes[i];
                    if (n.start > cycle)
                        next = std::min(next, n.start);
                    else if (best < 0 || n.longest > b.nodes[ready[best]].longest ||
                             (n.longest == b.nodes[ready[best]].longest && i < ready[best]))
                        best = k;
                }
            }
            if (best < 0)
                break;
            const int i = ready[best];
            ready[best] = ready[--readies];
            place(b, i, cycle, horizon, live, ready, readies);
            b.order[placed++] = i;
            ++issued;
            while (oldest < b.count && b.nodes[oldest].placed)
                ++oldest;
        }
        cycle = issued > 0 ? cycle + 1 : std::max(cycle + 1, next);
    }
}

// The operations in the new order into out, their values numbered again: a
// result takes the number of an operand that its operation reads for the
// last time (a first), else the lowest free one. False when a program's
// registers do not suffice.
bool renumber(BlockProgram& program, const VInstr* code, Block& b, VInstr* out)
{
    // Of each result and input word, the reads left.
    for (int i = 0; i < b.count; ++i)
        b.nodes[i].left = b.nodes[i].users;
    int input_left[MAX_WORDS];
    for (int w = 0; w < b.words; ++w)
        input_left[w] = 0;
    for (int i = 0; i < b.count; ++i)
        for (const int p : {b.nodes[i].pa, b.nodes[i].pb})
            if (p < 0 && p != UNREAD)
                ++input_left[-1 - p];
    for (int w = 0; w < b.words; ++w) {
        const int d = b.final_def[w];
        (d >= 0 ? b.nodes[d].left : input_left[-1 - d]) += b.count + 1;  // never freed
    }
    bool taken[MAX_PROGRAM_REGS] = {};
    for (int w = 0; w < b.words; ++w)
        taken[w] = input_left[w] > 0;
    const auto value = [&](int p) { return p >= 0 ? b.number[p] : -1 - p; };
    int regs = b.words;
    for (int k = 0; k < b.count; ++k) {
        const int i = b.order[k];
        const Node& n = b.nodes[i];
        VInstr in = code[i];
        int reuse = -1;
        for (const int p : {n.pa, n.pb}) {
            if (p == UNREAD)
                continue;
            int& left = p >= 0 ? b.nodes[p].left : input_left[-1 - p];
            if (--left == 0) {
                taken[value(p)] = false;
                if (reuse < 0)
                    reuse = value(p);
            }
        }
        if (reads_a(in.op))
            in.a = value(n.pa);
        if (reads_b(in.op))
            in.b = n.pb == UNREAD ? in.a : value(n.pb);
        int d = reuse;
        if (d < 0)
            for (d = 0; d < MAX_PROGRAM_REGS && taken[d];)
                ++d;
        if (d >= MAX_PROGRAM_REGS)
            return false;
        taken[d] = true;
        in.dst = d;
        b.number[i] = d;
        regs = std::max(regs, d + 1);
        out[k] = in;
    }
    for (int w = 0; w < b.words; ++w)
        program.out_map[w] = static_cast<std::uint8_t>(value(b.final_def[w]));
    program.regs = regs;
    return true;
}

}  // namespace

std::size_t chain_schedule_bytes(int count)
{
    return static_cast<std::size_t>(count) * (sizeof(Node) + 5 * sizeof(int));
}

bool schedule_chain(BlockProgram& program, VInstr* code, int count, int* first_use, int registers, VInstr* room,
                    unsigned char* scratch)
{
    // Where the block's words leave fewer than three registers to a round's
    // temporaries, the schedule would keep the program's order nearly all
    // the way, at its cost: keys of 9 and 10 words ran as fast with it as
    // without (0.99-1.01), and held-out keys of 11 to 31 words gained
    // nothing from it, or lost up to a tenth, before the limit on the live
    // values.
    if (program.words + 3 > registers)
        return false;
    const std::size_t n = static_cast<std::size_t>(count);
    Block b{};
    b.count = count;
    b.words = program.words;
    b.nodes = reinterpret_cast<Node*>(scratch);
    int* ints = reinterpret_cast<int*>(scratch + n * sizeof(Node));
    b.users = ints;
    b.order = ints + 2 * n;
    b.number = ints + 3 * n;
    link_nodes(program, code, b);
    list_schedule(b, std::clamp(WINDOW_ROUNDS * count / std::max(program.rounds, 1), 8, 256), registers, ints + 4 * n);
    BlockProgram renumbered = program;
    const bool ok = renumber(renumbered, code, b, room);
    if (ok) {
        program = renumbered;
        std::memcpy(code, room, n * sizeof(VInstr));
        link_uses(program, 1, code, count, first_use);
    }
    return ok;
}
