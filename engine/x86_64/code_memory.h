// Pages for generated machine code. They are mapped writable, filled, and
// then made readable and executable; no page is ever writable and executable
// at once. Where the system refuses the mapping, there is no code and the
// engine takes its portable paths.
#pragma once

#include <cstddef>

#include "engine/compiler/native_code.h"

struct CodeMemory {
    void* pages;  // null when nothing is mapped
    std::size_t size;
};

// Maps pages for `size` bytes, copies the bytes in and seals the pages.
// False, with nothing mapped, when the mapping is refused.
[[nodiscard]] bool map_code(const unsigned char* bytes, std::size_t size, CodeMemory& out);

// Maps generated code: `image` holds the data and then `code_length` bytes
// of code. Sets the pages, the entry and the counts of out, the code's bytes
// among them; false, with nothing mapped, when the mapping is refused.
[[nodiscard]] bool map_generated(const unsigned char* image, std::size_t data_size, std::size_t code_length,
                                 const NativeCounts& counts, NativeCode& out);

// Unmaps the pages; tolerates memory that was never mapped.
void unmap_code(CodeMemory& memory);
