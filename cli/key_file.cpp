#include "key_file.h"

#include <cstdint>
#include <cstdio>

#include <sys/stat.h>

#include "descriptor_names.h"
#include "exit_status.h"

namespace {

// The key's length as the file system tells it, -1 when it cannot be told.
long long key_length(std::FILE* key)
{
    struct stat st;
    return fstat(fileno(key), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

KeyCipher derive_key_file(const char* path)
{
    std::FILE* key = named_descriptor(path) == NOT_INHERITED ? nullptr : std::fopen(path, "rb");
    if (!key)
        return {nullptr, {}, 0, printed_status(std::printf("Can not open %s\n", path))};
    // Read straight into the derivation's own buffer, which it clears: a
    // buffer of the stream would keep the key's bytes after it is closed.
    std::setvbuf(key, nullptr, _IONBF, 0);
    const long long length = key_length(key);
    KeyCipher result{nullptr, file_id(key), 0, 0};
    std::uint64_t bytes = 0;
    result.desc.reset(derive_cipher(key, &bytes));
    result.bytes = static_cast<std::size_t>(bytes);
    // The key ends at a read error as at its end, so a folder named as the key
    // would give the empty key's cipher: refuse it instead. A key whose length
    // changed while it was read may have given a cipher of neither content.
    const bool unreadable = std::ferror(key) != 0 || key_length(key) != length;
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
