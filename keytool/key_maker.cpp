#include "key_maker.h"

MakeResult make_key(const RandomSource& source, std::size_t bytes, MadeKey& out)
{
    std::vector<unsigned char> key(bytes);
    for (int candidate = 1; candidate <= MAX_CANDIDATES; ++candidate) {
        if (!source(key.data(), key.size()))
            return MakeResult::NO_RANDOM;
        CipherPtr desc(derive_cipher_bytes(key.data(), key.size()));
        KeyQuality quality;
        if (!desc || !measure_key_quality(*desc, key.size(), quality))
            return MakeResult::OUT_OF_MEMORY;
        if (quality.good) {
            out = {std::move(key), std::move(quality), candidate};
            return MakeResult::DONE;
        }
    }
    return MakeResult::NONE_PASSED;
}
