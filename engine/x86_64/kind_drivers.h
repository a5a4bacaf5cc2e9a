// The code of each kind of native code: its entry (where the block words
// come from), the program's operations, its exit (where the words go) and
// the loop over the blocks.
#pragma once

#include "codegen_types.h"
#include "engine/compiler/native_code.h"

// The general registers that hold the encryption's values.
int encrypt_registers();

struct GeneratorInput {
    const BlockProgram& program;
    NativeKind kind;
    int copies;            // copies of the program side by side (codegen_types.h)
    const VInstr* code;    // the program's operations for every copy, interleaved
    int count;
    const int* first_use;  // for every value, where it is first read
    bool double_shifts;    // the AVX-512 code may take VBMI2's double shifts
    // ENCRYPT_PASSES: the program is one pass, run `passes` times, the data
    // of each pass `pass_bytes` after the one before from DATA_TABLES on.
    int passes = 1;
    int pass_bytes = 0;
};

// The code, and its counts for one run of the loop (code_bytes left 0).
NativeCounts generate_code(Assembler& as, const GeneratorInput& in);
