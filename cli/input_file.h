// Input files of cipher_tool: opening one without waiting, and whether its
// length can be measured.
#pragma once

#include <cstdio>

// Opens path for reading as "rb" does, except that a FIFO without a writer
// does not block the open. Null when the file cannot be opened.
std::FILE* open_input(const char* path);

// True for a regular file or a block device: the inputs whose length seeking
// to the end measures. A pipe, a FIFO, a directory or a terminal has none.
bool has_length(std::FILE* stream);
