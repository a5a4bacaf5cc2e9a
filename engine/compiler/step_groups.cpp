#include "step_groups.h"

#include <algorithm>

namespace {

// The groups under construction: each round's group and lane mask, before
// the steps are laid out group by group.
struct Placement {
    int group[MAX_ROUNDS];
    int size[MAX_ROUNDS];
    unsigned lanes[MAX_ROUNDS];
};

}  // namespace

void group_steps(const CipherDesc& desc, bool lane_by_slot, StepGroups& groups)
{
    static_assert(GROUP_LANES <= 32);
    const int rounds = desc.passes * desc.steps;
    int slot[MAX_WORDS];
    int after[MAX_WORDS];  // the first group that a round touching the word may join
    for (int w = 0; w < desc.words; ++w) {
        slot[w] = w;
        after[w] = 0;
    }
    Placement p;
    GroupedStep steps[MAX_ROUNDS];
    int count = 0;
    for (int r = 0; r < rounds; ++r) {
        const RoundStep& st = desc.step_list[r % desc.steps];
        steps[r] = {r, slot[st.target], slot[st.source], st.op};
        const unsigned lane = lane_by_slot ? 1u << step_lane(steps[r]) : 0u;
        int g = std::max(after[st.target], after[st.source]);
        while (g < count && (p.size[g] == GROUP_LANES || (p.lanes[g] & lane) != 0))
            ++g;
        if (g == count) {
            p.size[count] = 0;
            p.lanes[count] = 0;
            ++count;
        }
        p.group[r] = g;
        ++p.size[g];
        p.lanes[g] |= lane;
        after[st.target] = after[st.source] = g + 1;
        std::swap(slot[st.target], slot[st.source]);
    }
    // Group by group, each in the order of its rounds.
    groups.count = count;
    groups.rounds = rounds;
    int at = 0;
    for (int g = 0; g < count; ++g) {
        groups.start[g] = at;
        at += p.size[g];
    }
    groups.start[count] = at;
    int fill[MAX_ROUNDS];
    std::copy(groups.start, groups.start + count, fill);
    for (int r = 0; r < rounds; ++r)
        groups.step[fill[p.group[r]]++] = steps[r];
    for (int w = 0; w < desc.words; ++w)
        groups.final_slot[w] = slot[w];
}
