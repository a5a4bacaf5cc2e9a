// Arbitrary key bytes: every derived description keeps its invariants, and
// decryption undoes encryption for a block taken from the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "block_transform.h"
#include "cipher_desc.h"
#include "desc_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CipherPtr desc(derive_cipher_bytes(data, size));
    if (!desc)
        std::abort();  // nothing here runs out of memory
    const std::string broken = test::broken_invariant(*desc);
    if (!broken.empty()) {
        std::fprintf(stderr, "broken invariant: %s\n", broken.c_str());
        std::abort();
    }
    std::vector<std::uint32_t> block(static_cast<std::size_t>(desc->words));
    std::memcpy(block.data(), data, std::min(size, block.size() * 4));
    const auto plain = block;
    E(*desc, block.data());
    D(*desc, block.data());
    if (block != plain)
        std::abort();
    return 0;
}
