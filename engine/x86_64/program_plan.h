// The program's operations as the generator takes them (VInstr), with for
// every operand and result where it is read next; the merges of operations
// with a constant that both kinds of code take; and, for the scalar code,
// the lookups that replace some of them.
#pragma once

#include "codegen_types.h"

// Sets next_a, next_b and next_d of the operations; the block words that a
// run hands back count as read at `count`. `first_use` (one entry per value)
// gets where each value is first read.
void link_uses(const BlockProgram& program, int copies, VInstr* code, int count, int* first_use);

// Which operations with a constant left operand become lookups of their 32
// results: none, R alone (RK: the AVX-512 lane code, whose lookup by a
// vector of counts is one permutation of a table's two halves), or R and T
// (RK and TK: the scalar code, TK while the tables fit its budget).
enum class LookupTables { NONE, RK, RK_AND_TK };

// Plans one copy of the program. The operations that `tables` names become
// lookups of their 32 results, laid out from data offset `first` in `data`
// (TABLE_BYTES each). An operation with a
// constant that reads nothing but a looked-up result then goes into the
// table, and so does the + 1 of an M or MI whose product meets a looked-up
// result in an A or S; otherwise that + 1 goes into the AI that reads the
// product. Returns the operations left. `code` is one copy of the program,
// linked.
int plan_program(const BlockProgram& program, VInstr* code, int count, LookupTables tables, unsigned char* data,
                 int first);

// The scalar code's lookups in P (T, and TK without a table of its own) by
// a product that nothing else reads take the product's + 1: the scalar
// code's P comes eight times over, so the word after P[n & 31] is
// P[(n + 1) & 31]. Both are marked fold. `code` is planned and linked; the
// vector code takes no such lookup.
void fold_lookup_increments(VInstr* code, int count, int values);

// The tables plan_program lays out for the program.
int table_count(const BlockProgram& program, LookupTables tables);

// The vector code's T and TK that look up the same index with nothing
// written to it between them look it up once: a TK with the constant 0 (a
// lookup alone) into a new register, from `regs` upward, before the first of
// them; then each T becomes an X and each TK an XI of that register. From
// `code` (count operations) into `out`, which has room for 2 * count; regs
// grows by the registers taken (no more than MAX_PROGRAM_REGS in all; a
// lookup that finds none free stays as it was). Returns the operations in
// out, linked as link_uses does for `program` with regs registers.
int share_lookups(const BlockProgram& program, const VInstr* code, int count, VInstr* out, int& regs);
