#include "block_engine.h"

#include <cstring>

#include "block_program.h"
#include "core/allocation.h"
#include "core/block_chain.h"
#include "core/byte_order.h"
#include "engine_paths.h"
#include "native_code.h"
#include "program_interpreter.h"
#include "vector_decrypt.h"

struct BlockEngine {
    BlockProgram encryption;
    BlockProgram decryption;
    InterpreterProgram interpreted_encryption;
    InterpreterProgram interpreted_decryption;
    NativeCode native_encryption;  // ENCRYPT_CHAIN when the encryption path is NATIVE
    NativeCode native_decryption;  // DECRYPT_SCALAR or DECRYPT_AVX2 for the native decryption paths
    EnginePaths paths;
};

namespace {

struct VectorShape {
    VectorIsa isa;
    int lanes;
};

VectorShape vector_shape(DecryptPath path)
{
    switch (path) {
    case DecryptPath::VEC128_8: return {VectorIsa::VEC128, 8};
    case DecryptPath::VEC128_16: return {VectorIsa::VEC128, 16};
    case DecryptPath::VEC128_32: return {VectorIsa::VEC128, 32};
    case DecryptPath::AVX2_8: return {VectorIsa::AVX2, 8};
    case DecryptPath::AVX2_16: return {VectorIsa::AVX2, 16};
    case DecryptPath::AVX2_32: return {VectorIsa::AVX2, 32};
    default: break;
    }
    return {VectorIsa::VEC128, 0};
}

// Blocks of one call of the generated AVX2 code, 0 for the other paths.
int native_lanes(DecryptPath path)
{
    switch (path) {
    case DecryptPath::NATIVE_AVX2_8: return 8;
    case DecryptPath::NATIVE_AVX2_16: return 16;
    case DecryptPath::NATIVE_AVX2_32: return 32;
    default: return 0;
    }
}

constexpr int NATIVE_INTERLEAVED_BLOCKS = 2;
constexpr std::uint32_t ZERO_BLOCK[MAX_WORDS] = {};

// The generated scalar decryption runs whole groups of blocks; the last,
// short group goes through a copy padded with zero blocks.
void decrypt_blocks_native(const NativeCode& code, const unsigned char* stored, unsigned char* plain,
                           std::size_t count, const std::uint32_t* chain)
{
    const std::size_t bs = static_cast<std::size_t>(code.block_bytes);
    const std::size_t groups = static_cast<std::size_t>(code.groups);
    const std::size_t whole = count / groups * groups;
    run_native_decrypt(code, stored, chain, plain, whole);
    if (whole == count)
        return;
    unsigned char in[4 * MAX_WORDS * 4] = {}, out[4 * MAX_WORDS * 4];
    std::memcpy(in, stored + whole * bs, (count - whole) * bs);
    std::uint32_t prev[MAX_WORDS];
    const int words = code.block_bytes / 4;
    if (whole == 0)
        std::memcpy(prev, chain, bs);
    else
        load_block(prev, stored + (whole - 1) * bs, words);
    run_native_decrypt(code, in, prev, out, groups);
    std::memcpy(plain + whole * bs, out, (count - whole) * bs);
}

// The generated AVX2 code decrypts the blocks of one call with their words
// transposed: word w of lane l at w * lanes + l.
void decrypt_blocks_native_lanes(const NativeCode& code, const unsigned char* stored, unsigned char* plain,
                                 std::size_t count, const std::uint32_t* chain)
{
    const int words = code.block_bytes / 4;
    const std::size_t bs = static_cast<std::size_t>(code.block_bytes);
    const int lanes = 8 * code.groups;
    alignas(32) std::uint32_t in[MAX_WORDS * 32], out[MAX_WORDS * 32];
    for (std::size_t base = 0; base < count; base += static_cast<std::size_t>(lanes)) {
        const std::size_t left = count - base;
        const int m = left < static_cast<std::size_t>(lanes) ? static_cast<int>(left) : lanes;
        const unsigned char* src = stored + base * bs;
        for (int l = 0; l < lanes; ++l)
            for (int w = 0; w < words; ++w)
                in[w * lanes + l] = l < m ? load32_le(src + static_cast<std::size_t>(l) * bs + 4 * w) : 0u;
        run_native_decrypt_lanes(code, in, out);
        unsigned char* dst = plain + base * bs;
        for (int w = 0; w < words; ++w) {
            store32_le(dst + 4 * w, out[w * lanes] ^ (base == 0 ? chain[w] : load32_le(src - bs + 4 * w)));
            for (int l = 1; l < m; ++l)
                store32_le(dst + static_cast<std::size_t>(l) * bs + 4 * w,
                           out[w * lanes + l] ^ load32_le(src + static_cast<std::size_t>(l - 1) * bs + 4 * w));
        }
    }
}

void decrypt_blocks_interpreted(const InterpreterProgram& decryption, const unsigned char* stored, unsigned char* plain,
                                std::size_t count, std::uint32_t* chain)
{
    const int words = decryption.words;
    const std::size_t bs = 4 * static_cast<std::size_t>(words);
    std::uint32_t block[MAX_WORDS];
    for (std::size_t i = 0; i < count; ++i) {
        load_block(block, stored + i * bs, words);
        run_interpreter(decryption, block);
        for (int w = 0; w < words; ++w) {
            store32_le(plain + i * bs + 4 * w, block[w] ^ chain[w]);
            chain[w] = load32_le(stored + i * bs + 4 * w);
        }
    }
}

}  // namespace

bool path_available(EncryptPath path)
{
    return path == EncryptPath::INTERPRETER || native_available(NativeKind::ENCRYPT_CHAIN);
}

bool path_available(DecryptPath path)
{
    if (path == DecryptPath::INTERPRETER)
        return true;
    if (path == DecryptPath::NATIVE)
        return native_available(NativeKind::DECRYPT_SCALAR);
    if (native_lanes(path) != 0)
        return native_available(NativeKind::DECRYPT_AVX2);
    return vector_isa_available(vector_shape(path).isa);
}

const char* path_name(EncryptPath path)
{
    return path == EncryptPath::NATIVE ? "native" : "interpreter";
}

const char* path_name(DecryptPath path)
{
    switch (path) {
    case DecryptPath::INTERPRETER: return "interpreter";
    case DecryptPath::VEC128_8: return "vec128x8";
    case DecryptPath::VEC128_16: return "vec128x16";
    case DecryptPath::VEC128_32: return "vec128x32";
    case DecryptPath::AVX2_8: return "avx2x8";
    case DecryptPath::AVX2_16: return "avx2x16";
    case DecryptPath::AVX2_32: return "avx2x32";
    case DecryptPath::NATIVE: return "native";
    case DecryptPath::NATIVE_AVX2_8: return "native_avx2x8";
    case DecryptPath::NATIVE_AVX2_16: return "native_avx2x16";
    case DecryptPath::NATIVE_AVX2_32: return "native_avx2x32";
    }
    return "";
}

EnginePaths portable_paths()
{
    // Of the widths, 32 blocks a call ran fastest on the benchmark keys for
    // both instruction sets.
    if (path_available(DecryptPath::AVX2_32))
        return {EncryptPath::INTERPRETER, DecryptPath::AVX2_32};
    if (path_available(DecryptPath::VEC128_32))
        return {EncryptPath::INTERPRETER, DecryptPath::VEC128_32};
    return {EncryptPath::INTERPRETER, DecryptPath::INTERPRETER};
}

EnginePaths default_paths(const CipherDesc& desc)
{
    EnginePaths paths = portable_paths();
    if (path_available(EncryptPath::NATIVE))
        paths.encrypt = EncryptPath::NATIVE;
    // The generated AVX2 code of a block of few words is bound by the
    // latency of its rounds, and four vectors of blocks side by side hide it;
    // longer blocks fill the registers with one vector and ran fastest so on
    // the benchmark keys.
    if (path_available(DecryptPath::NATIVE_AVX2_8))
        paths.decrypt = desc.words <= 4 ? DecryptPath::NATIVE_AVX2_32 : DecryptPath::NATIVE_AVX2_8;
    else if (path_available(DecryptPath::NATIVE))
        paths.decrypt = DecryptPath::NATIVE;
    return paths;
}

namespace {

// Generates the code of the engine's native paths; a path whose code cannot
// be had gives way to the portable one. False when the heap runs out.
bool generate_native_paths(BlockEngine& engine)
{
    const EnginePaths portable = portable_paths();
    if (engine.paths.encrypt == EncryptPath::NATIVE) {
        const NativeResult r = generate_native(engine.encryption, NativeKind::ENCRYPT_CHAIN, 1, engine.native_encryption);
        if (r == NativeResult::NO_MEMORY)
            return false;
        if (r == NativeResult::NO_CODE)
            engine.paths.encrypt = portable.encrypt;
    }
    const int lanes = native_lanes(engine.paths.decrypt);
    if (lanes != 0 || engine.paths.decrypt == DecryptPath::NATIVE) {
        const NativeResult r =
            lanes != 0 ? generate_native(engine.decryption, NativeKind::DECRYPT_AVX2, lanes / 8, engine.native_decryption)
                       : generate_native(engine.decryption, NativeKind::DECRYPT_SCALAR, NATIVE_INTERLEAVED_BLOCKS,
                                         engine.native_decryption);
        if (r == NativeResult::NO_MEMORY)
            return false;
        if (r == NativeResult::NO_CODE)
            engine.paths.decrypt = portable.decrypt;
    }
    return true;
}

}  // namespace

BlockEngine* create_block_engine(const CipherDesc& desc, EnginePaths paths)
{
    if (!path_available(paths.encrypt) || !path_available(paths.decrypt))
        return nullptr;
    auto* engine = static_cast<BlockEngine*>(core_alloc(1, sizeof(BlockEngine)));
    if (!engine)
        return nullptr;
    engine->paths = paths;
    if (!compile_program(desc, Direction::ENCRYPT, engine->encryption) ||
        !compile_program(desc, Direction::DECRYPT, engine->decryption) ||
        !prepare_interpreter(engine->encryption, engine->interpreted_encryption) ||
        !prepare_interpreter(engine->decryption, engine->interpreted_decryption) ||
        !generate_native_paths(*engine)) {
        free_block_engine(engine);
        return nullptr;
    }
    return engine;
}

EnginePaths engine_paths(const BlockEngine& engine)
{
    return engine.paths;
}

BlockEngine* create_block_engine(const CipherDesc& desc)
{
    return create_block_engine(desc, default_paths(desc));
}

void free_block_engine(BlockEngine* engine)
{
    if (!engine)
        return;
    free_program(engine->encryption);
    free_program(engine->decryption);
    free_interpreter(engine->interpreted_encryption);
    free_interpreter(engine->interpreted_decryption);
    free_native(engine->native_encryption);
    free_native(engine->native_decryption);
    core_free(engine);
}

void engine_encrypt_block(const BlockEngine& engine, std::uint32_t* block)
{
    if (engine.paths.encrypt == EncryptPath::NATIVE) {
        // Host-order words are the little-endian bytes on x86-64.
        run_native_encrypt(engine.native_encryption, reinterpret_cast<unsigned char*>(block), 1, ZERO_BLOCK);
        return;
    }
    run_interpreter(engine.interpreted_encryption, block);
}

void engine_decrypt_block(const BlockEngine& engine, std::uint32_t* block)
{
    if (engine.paths.decrypt == DecryptPath::NATIVE) {
        const int words = engine.decryption.words;
        unsigned char stored[4 * MAX_WORDS] = {};
        store_block(stored, block, words);
        unsigned char plain[4 * MAX_WORDS] = {};
        decrypt_blocks_native(engine.native_decryption, stored, plain, 1, ZERO_BLOCK);
        load_block(block, plain, words);
        return;
    }
    run_interpreter(engine.interpreted_decryption, block);
}

void engine_encrypt_blocks(const BlockEngine& engine, unsigned char* blocks, std::size_t count,
                           std::uint32_t* chain)
{
    const int words = engine.encryption.words;
    const std::size_t bs = 4 * static_cast<std::size_t>(words);
    if (engine.paths.encrypt == EncryptPath::NATIVE) {
        if (count == 0)
            return;
        run_native_encrypt(engine.native_encryption, blocks, count, chain);
        load_block(chain, blocks + (count - 1) * bs, words);
        return;
    }
    encrypt_chained(blocks, count, chain, words,
                    [&](std::uint32_t* block) { run_interpreter(engine.interpreted_encryption, block); });
}

void engine_decrypt_blocks(const BlockEngine& engine, const unsigned char* stored, unsigned char* plain,
                           std::size_t count, std::uint32_t* chain)
{
    if (count == 0)
        return;
    const std::size_t bs = static_cast<std::size_t>(4 * engine.decryption.words);
    if (engine.paths.decrypt == DecryptPath::NATIVE || native_lanes(engine.paths.decrypt) != 0) {
        if (engine.paths.decrypt == DecryptPath::NATIVE)
            decrypt_blocks_native(engine.native_decryption, stored, plain, count, chain);
        else
            decrypt_blocks_native_lanes(engine.native_decryption, stored, plain, count, chain);
        load_block(chain, stored + (count - 1) * bs, engine.decryption.words);
        return;
    }
    const VectorShape shape = vector_shape(engine.paths.decrypt);
    if (shape.lanes == 0)
        decrypt_blocks_interpreted(engine.interpreted_decryption, stored, plain, count, chain);
    else
        vector_decrypt_blocks(engine.decryption, shape.isa, shape.lanes, stored, plain, count, chain);
}

namespace {

const BlockEngine& engine_of(const void* context)
{
    return *static_cast<const BlockEngine*>(context);
}

constexpr BlockCoderOps ENGINE_OPS = {
    [](const void* context, std::uint32_t* block) { engine_encrypt_block(engine_of(context), block); },
    [](const void* context, std::uint32_t* block) { engine_decrypt_block(engine_of(context), block); },
    [](const void* context, unsigned char* blocks, std::size_t count, std::uint32_t* chain) {
        engine_encrypt_blocks(engine_of(context), blocks, count, chain);
    },
    [](const void* context, const unsigned char* stored, unsigned char* plain, std::size_t count,
       std::uint32_t* chain) { engine_decrypt_blocks(engine_of(context), stored, plain, count, chain); },
};

}  // namespace

BlockCoder engine_coder(const CipherDesc& desc, const BlockEngine& engine)
{
    return {desc, &ENGINE_OPS, &engine};
}
