// Input files of cipher_tool: opening one, whether its length can be
// measured, and the spool that gives a pipe a length.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/file_result.h"

// Opens path for reading as "rb" does: a FIFO waits for its writer, as `cat`
// does. Null when the file cannot be opened, and for the name of a
// descriptor that was not open when the program started.
std::FILE* open_input(const char* path);

// True for a regular file or a block device: the inputs whose length seeking
// to the end measures. A pipe, a FIFO, a directory or a terminal has none.
bool has_length(std::FILE* stream);

// True for a folder, which reads as no file at all.
bool is_folder(std::FILE* stream);

// Reads the rest of `in` into a spool: a file below TMPDIR (or /tmp) that has
// no name, or loses it at once, and that only its owner could open (mode
// 0600). The spool is gone when it is closed, and when a signal ends the
// process. Memory stays at one buffer whatever the input's size. Gives the
// spool at its start, or null with the reason in `result`: FILE_TOO_LARGE
// when the input holds more than `limit` bytes (the rest is not read),
// FILE_READ_FAILED when a read or the spool failed.
std::FILE* spool_input(std::FILE* in, std::uint64_t limit, FileResult& result);
