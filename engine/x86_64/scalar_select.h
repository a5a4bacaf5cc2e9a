// Instructions on 32-bit general registers for one operation of the program:
// d = a op b, with the operands in registers (a register that the operation
// does not read is unused) and d possibly one of them.
#pragma once

#include "codegen_types.h"

void select_scalar(Assembler& as, const VInstr& in, Gpr32 d, Gpr32 a, Gpr32 b);
