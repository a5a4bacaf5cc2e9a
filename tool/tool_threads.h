// How many threads cipher_tool gives the file streams.
#pragma once

#include "core/file_stream.h"
#include "tool_defaults.h"

// The setting (the value of CIPHER_TOOL_THREADS, or null when it is unset):
// a whole number from 1 is a fixed count, capped at MAX_THREADS; anything
// else gives the default, which the streams choose by measuring the first
// pieces, at most the number of cores that the process may run on, capped
// at DEFAULT_THREAD_CAP. 1 decrypts on one thread: between regular files
// beside the caller's, which writes; otherwise everything runs on one.
FileThreads tool_threads(const char* setting);
