// The order of a round's live operations: one that keeps few temporaries
// at once. The processor reorders them anyway; the order only weighs on
// the registers.
#pragma once

#include "round_nodes.h"

// Writes the ids of the operations that the result needs into order, each
// after its operands; returns their count.
int schedule_round(const RoundNodes& nodes, int result, int* order);
