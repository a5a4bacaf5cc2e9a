#include "round_schedule.h"

#include <algorithm>

namespace {

// The live operations in an order that keeps few temporaries at once: the
// result's operands depth first, of two operands the one that needs more
// registers first (an operand that others read as well is placed where it
// is first needed). The processor reorders them anyway; the order only
// weighs on the registers. Returns the count.
class Scheduler {
public:
    Scheduler(const RoundNodes& nodes, int* order) : nodes_(nodes), order_(order) {}

    int run(int result)
    {
        for (int id = 0; id < nodes_.count(); ++id)
            need_[id] = -1;
        place(result);
        return placed_;
    }

private:
    // Registers that the value's computation needs at once.
    int need(int id)
    {
        if (id < FIRST_NODE)
            return 0;
        if (need_[id] >= 0)
            return need_[id];
        const RoundNode& n = nodes_.node(id);
        const int a = reads_a(n.op) ? need(n.a) : 0;
        const int b = reads_b(n.op) ? need(n.b) : 0;
        need_[id] = a == b ? std::max(a + (reads_a(n.op) && reads_b(n.op) && n.a != n.b ? 1 : 0), 1)
                           : std::max(a, b);
        return need_[id];
    }

    void place(int id)
    {
        if (id < FIRST_NODE || done_[id])
            return;
        done_[id] = true;
        const RoundNode& n = nodes_.node(id);
        const int a = reads_a(n.op) ? n.a : -1, b = reads_b(n.op) ? n.b : -1;
        if (a >= 0 && b >= 0 && need(b) > need(a)) {
            place(b);
            place(a);
        } else {
            if (a >= 0)
                place(a);
            if (b >= 0)
                place(b);
        }
        order_[placed_++] = id;
    }

    const RoundNodes& nodes_;
    int* order_;
    int placed_ = 0;
    int need_[MAX_ROUND_NODES];
    bool done_[MAX_ROUND_NODES] = {};
};

}  // namespace

int schedule_round(const RoundNodes& nodes, int result, int* order)
{
    return Scheduler(nodes, order).run(result);
}
