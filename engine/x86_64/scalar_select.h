// Instructions on 32-bit general registers for one operation of the program:
// d = a op b, with the operands in registers (a register that the operation
// does not read is unused) and d possibly one of them. Besides SCRATCH0 the
// code reads the data through DATA_BASE (codegen_types.h), which the caller
// sets before the first operation.
#pragma once

#include "codegen_types.h"

// What SCRATCH0 holds from one operation to the next: the index of a lookup
// by a value, b & 31 (T, TK and the tables) or b's low byte (T and TK), which
// the next lookup by the same value takes again. The caller forgets it
// (index_of = -1) wherever it writes SCRATCH0 itself, and says before each
// operation whether the next one to read its b looks a table up by it, so
// that a lookup of P leaves the index that the table takes too.
struct ScalarScratch {
    int index_of = -1;      // the value whose index SCRATCH0 holds, -1 for none
    bool low_byte = false;  // the index is the low byte, which only P takes
    bool table_next = false;
    bool index_bits = false;  // INDEX_BITS (codegen_types.h) holds 5
    bool pass_tables = false;  // the tables lie in the pass's data (PASS_BASE), not after P
};

// An operation with a constant in in.constant (code that loops over the
// passes) reads it from there in the pass's data, not as an immediate.
// memory, when not null, is where the operand without a register (a or b
// of NO_REG) is read; the operation and side are ones that memory_operand
// (x86_op_facts.h) allows.
void select_scalar(Assembler& as, const VInstr& in, Gpr32 d, Gpr32 a, Gpr32 b, ScalarScratch& scratch,
                   const Mem* memory);
