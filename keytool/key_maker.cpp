#include "key_maker.h"

#include "core/clear_memory.h"

MakeResult make_key(const RandomSource& source, std::size_t bytes, MadeKey& out)
{
    std::vector<unsigned char> key(bytes);
    // A weak candidate is a key all the same: none stays behind in memory.
    const auto forget = [&key](MakeResult result) {
        clear_memory(key.data(), key.size());
        return result;
    };
    for (int candidate = 1; candidate <= MAX_CANDIDATES; ++candidate) {
        if (!source(key.data(), key.size()))
            return forget(MakeResult::NO_RANDOM);
        CipherPtr desc(derive_cipher_bytes(key.data(), key.size()));
        KeyQuality quality;
        if (!desc || !measure_key_quality(*desc, key.size(), quality))
            return forget(MakeResult::OUT_OF_MEMORY);
        if (quality.good) {
            out = {std::move(key), std::move(quality), candidate};
            return MakeResult::DONE;
        }
    }
    return forget(MakeResult::NONE_PASSED);
}
