// The program's operations as the generator takes them (VInstr), with for
// every operand and result where it is read next; and, for the scalar code,
// the lookups that replace some of them.
#pragma once

#include "codegen_types.h"

// Sets next_a, next_b and next_d of the operations; the block words that a
// run hands back count as read at `count`. `first_use` (one entry per value)
// gets where each value is first read.
void link_uses(const BlockProgram& program, int copies, VInstr* code, int count, int* first_use);

// The tables of the scalar code: R and T with a constant left operand (RK,
// TK) become lookups of their 32 results, laid out from data offset `first`
// in `data` (TABLE_BYTES each), when `tables` is set. An operation with a
// constant that reads nothing but a looked-up result then goes into the
// table, and so does the + 1 of an M or MI whose product meets a looked-up
// result in an A or S; otherwise that + 1 goes into the AI that reads the
// product. Returns the operations left. `code` is one copy of the program,
// linked.
int plan_scalar(const BlockProgram& program, VInstr* code, int count, bool tables, unsigned char* data, int first);

// The tables plan_scalar lays out for the program.
int table_count(const BlockProgram& program, bool tables);
