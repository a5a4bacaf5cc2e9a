// cipher_gen's options: each option letter names one output writer, which is
// given the open output stream and the description and writes the whole file.
#pragma once

#include <cstdio>

#include "core/cipher_desc.h"

using OutputWriter = void (*)(std::FILE* out, const CipherDesc& desc);

// The writer of the option whose letter (either case) follows the '-', or null
// when the letter names no option.
OutputWriter find_output_writer(char letter);
