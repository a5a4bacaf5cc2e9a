// The key file of every command line: opened, read whole into the cipher's
// description, and closed again.
#pragma once

#include <cstddef>

#include "core/cipher_desc.h"
#include "output_file.h"

struct KeyCipher {
    CipherPtr desc;  // null when the key gave no cipher
    FileId id;       // the key file, which no output may replace
    std::size_t bytes;  // the key's length
    int status;      // the exit status when desc is null; its message has been printed
};

// Opens path with "rb", derives the cipher and closes the file; the key's
// bytes are kept in no buffer but the derivation's, which it clears. On
// failure prints "Can not open <path>" (also for a name of a descriptor that
// was not open when the program started), "Can not read <path>" or "Out of
// memory".
KeyCipher derive_key_file(const char* path);
