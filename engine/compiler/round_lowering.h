// Lowers one round for one key word k into the round's operations: F with
// its constants folded, immediate forms for constant operands (by the rule
// of operator_lowering.h), equal operations merged, chains of X and of A
// and S reassociated (equal terms cancelled or combined, the late operand
// last), and the mix into the receiving word.
#pragma once

#include <cstdint>

#include "core/cipher_desc.h"
#include "round_nodes.h"

// Emits the round into nodes, whose two words are the data word and the
// receiving word, mixed by `mix`: x = acc mix (k ^ F). Returns the
// operation whose result is x, or ACC_VALUE when x is acc. With
// `spare_data`, the constant of a chain goes into the data word only when
// it merges with an operation there already; `tables`: the code looks
// operations of a constant up in tables (ProgramCosts). spare_chose is set
// when sparing the data word decided a choice: when it is not, the round
// comes out the same without spare_data.
int lower_round(const CipherDesc& desc, std::uint32_t k, ProgOp mix, bool spare_data, bool tables, RoundNodes& nodes,
                bool& spare_chose);
