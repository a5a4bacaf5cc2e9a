// What the program compiler weighs of the code that will run a program:
// how long each operation takes, how many block words stay in registers,
// and whether the code looks operations of a constant up in tables. Each
// target gives its own (native_costs(), native_code.h); the program is
// right whatever the costs, only faster or slower on that code.
#pragma once

#include "program_ops.h"

// Cycles from each operand to the result: they order the terms of a chain,
// the operand that is ready last entering last.
struct OperandDelay {
    int a, b;
};

struct ProgramCosts {
    OperandDelay (*delay)(ProgOp op);
    // In a block of more words the receiving word of a round is often in
    // memory, where the xor mix reads it as an operand: an xor of its own
    // for a constant would first load it.
    int words_in_registers;
    // The encryption's and the decryption's code look R and T with a
    // constant left operand up in tables of their 32 results, so a table
    // takes a sum's constant before a product does.
    bool encryption_tables;
    bool decryption_tables;
};
