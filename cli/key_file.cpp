#include "key_file.h"

#include <cstdio>

#include "exit_status.h"

KeyCipher derive_key_file(const char* path)
{
    std::FILE* key = std::fopen(path, "rb");
    if (!key)
        return {nullptr, {}, printed_status(std::printf("Can not open %s\n", path))};
    KeyCipher result{nullptr, file_id(key), 0};
    result.desc.reset(derive_cipher(key));
    // The key ends at a read error as at its end, so a folder named as the key
    // would give the empty key's cipher: refuse it instead.
    const bool unreadable = std::ferror(key) != 0;
    std::fclose(key);
    if (unreadable) {
        result.desc.reset();
        std::printf("Can not read %s\n", path);
        result.status = FAILURE_STATUS;
    } else if (!result.desc) {
        std::puts("Out of memory");
        result.status = FAILURE_STATUS;
    }
    return result;
}
