// The order of the chained encryption's operations. The processor runs them
// out of order, but of the operations that are ready in the same cycle and
// want the same units (on the processor measured, the shifts, rotations and
// bit operations share two of the four ALUs, the products one), the oldest
// goes first. In the
// program's own order, which keeps few temporaries (round_schedule.h), an
// operation on the block's longest path often comes after others of its
// round that wait on nothing: it then loses a cycle to them, and a narrow
// block, whose rounds wait on one another, loses it at every round.
#pragma once

#include <cstddef>

#include "codegen_types.h"

// Puts the operations of one copy of the encryption (count of them, linked)
// in the order of a list schedule: cycle by cycle, of the operations whose
// operands are ready, those with the longest way to the end of the block
// first, each no further than a few rounds from the program's order, and
// with no more than `registers` values live at once (past them, the
// program's order). The values then take new numbers for that order:
// `program`'s regs and out_map follow, and `code` and first_use are linked
// again (link_uses). `room` (count operations) holds the new order on the
// way, `scratch` (chain_schedule_bytes, aligned for ints, of any content)
// the schedule's own state. Leaves everything as it was and returns false
// when the block's words leave fewer than three registers free, or the
// order needs more values than a program has.
bool schedule_chain(BlockProgram& program, VInstr* code, int count, int* first_use, int registers, VInstr* room,
                    unsigned char* scratch);

// The bytes of scratch that schedule_chain takes for count operations.
std::size_t chain_schedule_bytes(int count);
