// The invariants of every derived description, checked by the tests and the
// fuzzers alike.
#pragma once

#include <string>

#include "core/cipher_desc.h"

namespace test {

// Empty when every invariant holds, else a description of the first broken one.
std::string broken_invariant(const CipherDesc& desc);

// The passes rule recomputed from the finished step list.
int expected_passes(const CipherDesc& desc);

}  // namespace test
