// One output of a run, written whole or not at all: refused when it names the
// key file (also when it turns out to be the key once opened), and otherwise written through open_output and commit_output, so
// that a failure leaves an existing file as it was.
#pragma once

#include <cstdio>
#include <functional>

#include "output_file.h"

// Writes the file `name` with `writer`, a new file getting new_file_mode
// less the umask. On failure prints "Can not create <name>: same file as
// <key_name>", "Can not create <name>" or "Can not write <name>" and returns
// false.
bool write_output(const char* name, const char* key_name, const FileId& key_id, unsigned new_file_mode,
                  const std::function<void(std::FILE*)>& writer);
