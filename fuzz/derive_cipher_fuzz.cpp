// Arbitrary key bytes: every derived description keeps its invariants,
// decryption undoes encryption for a block taken from the input, and the
// block engine's default paths (generated code where the machine has it)
// give the reference's blocks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/block_transform.h"
#include "core/byte_order.h"
#include "core/cipher_desc.h"
#include "engine/block_engine.h"
#include "tests/support/desc_invariants.h"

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
    const auto encrypted = block;
    D(*desc, block.data());
    if (block != plain)
        std::abort();

    BlockEnginePtr engine(create_block_engine(*desc));
    if (!engine)
        std::abort();
    auto fast = plain;
    engine_encrypt_block(*engine, fast.data());
    if (fast != encrypted)
        std::abort();
    engine_decrypt_block(*engine, fast.data());
    if (fast != plain)
        std::abort();

    // A chain of blocks made from the input, long enough to fill the widest
    // multi-block decryption and leave a short group: encrypted through the
    // engine, each stored block must be the reference's E of the plain block
    // xor the stored block before it, and decryption must give it all back.
    const std::size_t bs = block.size() * 4, count = 37;
    std::vector<unsigned char> bytes(count * bs), opened(count * bs);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = size ? data[i % size] : static_cast<unsigned char>(i);
    const auto chain = plain;
    auto enc_chain = chain, dec_chain = chain, ref = chain;
    const auto stored_plain = bytes;
    engine_encrypt_blocks(*engine, bytes.data(), count, enc_chain.data());
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t w = 0; w < block.size(); ++w)
            ref[w] ^= load32_le(stored_plain.data() + i * bs + 4 * w);
        E(*desc, ref.data());
        for (std::size_t w = 0; w < block.size(); ++w)
            if (load32_le(bytes.data() + i * bs + 4 * w) != ref[w])
                std::abort();
    }
    engine_decrypt_blocks(*engine, bytes.data(), opened.data(), count, dec_chain.data());
    if (opened != stored_plain || enc_chain != ref || dec_chain != ref)
        std::abort();
    return 0;
}
