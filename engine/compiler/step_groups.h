// The rounds of one block's encryption in groups of independent steps. Two
// steps that share a word (as target or source) keep their order: the later
// one goes into a later group. Steps of one group touch disjoint words, so
// they may run side by side, one to a lane.
//
// The groups follow the words by slot: a block word lives in a slot, and a
// step never moves a word. The word that F reads stays in its slot and is
// from then on the block's word at `source`; the mixed result takes the slot
// of the old word at `source`, and becomes the word at `target`.
#pragma once

#include "core/cipher_desc.h"

inline constexpr int MAX_ROUNDS = MAX_STEPS * MAX_PASSES;
inline constexpr int GROUP_LANES = 8;

struct GroupedStep {
    int round;        // pass * steps + step, the index of its key word in K
    int read_slot;    // slot of the word that F reads (the block word at target)
    int mixed_slot;   // slot of the word that takes the mix (at source), where the result goes
    int op;           // 1 xor, 0 addition
};

struct StepGroups {
    int count;                  // groups
    int rounds;                 // steps, over all groups
    int start[MAX_ROUNDS + 1];  // group g: step[start[g]] to step[start[g + 1] - 1], in the order of the rounds
    GroupedStep step[MAX_ROUNDS];
    int final_slot[MAX_WORDS];  // after the last round: the slot of each block word
};

// Puts every round into the first group after the last group that holds a
// round sharing a word with it, where that group has room: at most
// GROUP_LANES steps, and with `lane_by_slot` no two steps whose mixed slots
// agree modulo GROUP_LANES (each step's lane is its mixed slot's place in a
// vector of eight words).
void group_steps(const CipherDesc& desc, bool lane_by_slot, StepGroups& groups);

// The lane of a step when the lanes follow the slots.
inline int step_lane(const GroupedStep& step)
{
    return step.mixed_slot % GROUP_LANES;
}
