// Arbitrary key bytes: the engine compiled from the key's description gives
// exactly the reference evaluator's E and D on every path that this machine
// has, for one block each way, for the chained blocks of a file, and for
// independent blocks each way in an engine made for them: 35 blocks drawn
// from the input, enough for every vector width and a remainder.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "core/block_chain.h"
#include "core/block_transform.h"
#include "core/byte_order.h"
#include "engine/block_engine.h"
#include "engine/engine_paths.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t BLOCKS = 35;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CipherPtr desc(derive_cipher_bytes(data, size));
    if (!desc)
        fuzz::fail("a derivation ran out of memory");
    const int words = desc->words;
    const std::size_t bs = 4 * static_cast<std::size_t>(words);
    const fuzz::Bytes input(data, data + size);
    const fuzz::Bytes blocks = fuzz::stretched(input, BLOCKS * bs - std::min(size, BLOCKS * bs));
    std::vector<std::uint32_t> start(static_cast<std::size_t>(words));
    for (int j = 0; j < words; ++j)
        start[static_cast<std::size_t>(j)] = static_cast<std::uint32_t>(j) * 0x9E3779B9u;

    const BlockCoder reference = reference_coder(*desc);
    fuzz::Bytes sealed(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(BLOCKS * bs));
    std::vector<std::uint32_t> chain = start;
    encrypt_blocks(reference, sealed.data(), BLOCKS, chain.data());
    fuzz::Bytes plain(BLOCKS * bs);
    chain = start;
    decrypt_blocks(reference, sealed.data(), plain.data(), BLOCKS, chain.data());
    if (!std::equal(plain.begin(), plain.end(), blocks.begin()))
        fuzz::fail("the reference decryption does not undo the reference encryption");

    // The generated decryption paths go with the generated encryption (the
    // scalar one with the scalar chain, those of 16 lanes with the loop over
    // the passes, the other lane ones with the grouped one), the others with
    // the interpreted one.
    bool encrypted[std::size(ALL_ENCRYPT_PATHS)] = {};
    for (const DecryptPath path : ALL_DECRYPT_PATHS) {
        if (!path_available(path))
            continue;
        const bool native = path_generated(path);
        const bool sixteen = path == DecryptPath::NATIVE_AVX2_16 || path == DecryptPath::NATIVE_AVX512_16;
        const EncryptPath encrypt_path = !native                     ? EncryptPath::INTERPRETER
                                         : path == DecryptPath::NATIVE ? EncryptPath::NATIVE
                                         : sixteen                     ? EncryptPath::NATIVE_PASSES
                                                                       : EncryptPath::NATIVE_GROUPED;
        BlockEnginePtr engine(create_block_engine(*desc, {encrypt_path, path}));
        if (!engine)
            fuzz::fail("an engine could not be made");
        const BlockCoder fast = engine_coder(*desc, *engine);
        if (!encrypted[static_cast<std::size_t>(encrypt_path)]) {
            // One block each way, and the chain of encryption, once for
            // each encryption path.
            std::vector<std::uint32_t> a = start, b = start;
            E(*desc, a.data());
            encrypt_block(fast, b.data());
            if (a != b)
                fuzz::fail("the engine's E differs from the reference");
            D(*desc, a.data());
            decrypt_block(fast, b.data());
            if (a != b)
                fuzz::fail("the engine's D differs from the reference");
            fuzz::Bytes fast_sealed(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(BLOCKS * bs));
            chain = start;
            encrypt_blocks(fast, fast_sealed.data(), BLOCKS, chain.data());
            if (fast_sealed != sealed)
                fuzz::fail("the engine's chained encryption differs from the reference");
            encrypted[static_cast<std::size_t>(encrypt_path)] = true;
        }
        fuzz::Bytes fast_plain(BLOCKS * bs);
        chain = start;
        decrypt_blocks(fast, sealed.data(), fast_plain.data(), BLOCKS, chain.data());
        if (fast_plain != plain)
            fuzz::fail((std::string("the chained decryption differs from the reference on path ") + path_name(path)).c_str());
    }

    // Independent blocks: each path with the encryption path of its name.
    std::vector<std::uint32_t> words_in(BLOCKS * static_cast<std::size_t>(words));
    for (std::size_t i = 0; i < words_in.size(); ++i)
        words_in[i] = load32_le(blocks.data() + 4 * i);
    for (std::size_t p = 0; p < std::size(ALL_DECRYPT_PATHS); ++p) {
        const EnginePaths paths{ALL_ENCRYPT_PATHS[p], ALL_DECRYPT_PATHS[p]};
        if (!path_available(paths.encrypt) || !path_available(paths.decrypt))
            continue;
        BlockEnginePtr engine(create_block_engine(*desc, paths, EngineUse::INDEPENDENT_BLOCKS));
        if (!engine)
            fuzz::fail("an engine for independent blocks could not be made");
        for (const Direction direction : {Direction::ENCRYPT, Direction::DECRYPT}) {
            std::vector<std::uint32_t> want = words_in, got = words_in;
            for (std::size_t i = 0; i < BLOCKS; ++i)
                (direction == Direction::ENCRYPT ? E : D)(*desc, want.data() + i * static_cast<std::size_t>(words));
            engine_transform_independent(*engine, direction, got.data(), BLOCKS);
            if (got != want)
                fuzz::fail((std::string("independent blocks differ from the reference on path ") +
                            path_name(paths.decrypt))
                               .c_str());
        }
    }
    return 0;
}
