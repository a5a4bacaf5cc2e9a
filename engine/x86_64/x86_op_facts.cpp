#include "x86_op_facts.h"

#include "engine/compiler/native_code.h"

namespace {

// Cycles from each operand to the result, roughly as the generated scalar
// code takes them.
OperandDelay scalar_delay(ProgOp op)
{
    switch (op) {
    case PROG_M:
    case PROG_MI: return {4, 4};
    case PROG_T: return {1, 6};
    case PROG_TK: return {0, 6};
    case PROG_R: return {2, 3};
    case PROG_RI: return {2, 0};
    case PROG_RK: return {0, 4};
    case PROG_MIX_X:
    case PROG_MIX_A:
    case PROG_MIX_S: return {1, 2};
    case PROG_X:
    case PROG_A:
    case PROG_S:
    case PROG_XI:
    case PROG_AI:
    case PROG_SK:
    case PROG_END: return {1, 1};
    }
    return {1, 1};
}

// The scalar code keeps blocks of up to eight words in its registers.
// Encryption runs the scalar chain code, with its tables of results;
// decryption runs in vector lanes, without.
constexpr ProgramCosts X86_COSTS = {scalar_delay, 8, true, false};

}  // namespace

const ProgramCosts& native_costs()
{
    return X86_COSTS;
}
