#include "system_random.h"

#include <cerrno>
#include <cstdio>

#include <sys/random.h>

#include "core/byte_order.h"

bool system_random(unsigned char* bytes, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = getrandom(bytes + done, length - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (done == length)
        return true;
    // A kernel without the call still has the device.
    std::FILE* device = std::fopen("/dev/urandom", "rb");
    if (!device)
        return false;
    // Straight into the caller's bytes: a buffer of the stream would keep
    // them (a new key's) after it is closed.
    std::setvbuf(device, nullptr, _IONBF, 0);
    const bool read = std::fread(bytes, 1, length, device) == length;
    std::fclose(device);
    return read;
}

bool system_start_words(StartWords& words)
{
    constexpr std::size_t HEADER = sizeof words.header / sizeof words.header[0];
    constexpr std::size_t FILLER = sizeof words.filler / sizeof words.filler[0];
    unsigned char bytes[4 * (HEADER + FILLER)];
    if (!system_random(bytes, sizeof bytes))
        return false;
    load_block(words.header, bytes, static_cast<int>(HEADER));
    load_block(words.filler, bytes + 4 * HEADER, static_cast<int>(FILLER));
    return true;
}
