// The engine of a build without a code generator (another processor, or
// CIPHER_NATIVE_CODE=OFF): no kind of generated code is available, so the
// engine never asks for any and takes its portable paths.
#include "engine/compiler/native_code.h"

namespace {

OperandDelay one_cycle(ProgOp)
{
    return {1, 1};
}

// The interpreter and the kernels take every operation alike and have no
// tables; an operand costs them the same wherever its word is, so a mix
// keeps its constant (words_in_registers 0).
constexpr ProgramCosts PORTABLE_COSTS = {one_cycle, 0, false, false};

}  // namespace

const ProgramCosts& native_costs()
{
    return PORTABLE_COSTS;
}

bool native_available(NativeKind)
{
    return false;
}

NativeResult generate_native(const BlockProgram&, NativeKind, int, NativeCode& out)
{
    out = NativeCode{};
    return NativeResult::NO_CODE;
}

NativeResult generate_grouped_encryption(const CipherDesc&, NativeCode& out)
{
    out = NativeCode{};
    return NativeResult::NO_CODE;
}

NativeResult generate_pass_loop(const CipherDesc&, NativeCode& out)
{
    out = NativeCode{};
    return NativeResult::NO_CODE;
}

bool tree_code_available()
{
    return false;
}

NativeResult generate_tree_code(const FuncNode*, int, TreeCode& out)
{
    out = TreeCode{};
    return NativeResult::NO_CODE;
}

void free_tree_code(TreeCode& code)
{
    code = TreeCode{};
}

int plan_native(const BlockProgram&, NativeKind, NativePlanOp*)
{
    return -1;
}

void free_native(NativeCode& code)
{
    code = NativeCode{};
}

// Never called: there is no code to run.
void run_native_encrypt(const NativeCode&, unsigned char*, std::size_t, const std::uint32_t*) {}
void run_native_decrypt(const NativeCode&, const unsigned char*, const std::uint32_t*, unsigned char*, std::size_t) {}
void run_native_lanes(const NativeCode&, const unsigned char*, const unsigned char*, unsigned char*) {}

void refuse_code_mapping(bool) {}

void hold_back_lane_extensions(bool) {}
