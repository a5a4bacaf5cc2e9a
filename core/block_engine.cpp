/*
 * Compiles a cipher description into an encryption and a decryption program and runs blocks
 * through them. Creation checks the requested paths, compiles both programs and then prepares an
 * interpreter form of each. Encryption and single blocks go through the interpreter; chained
 * encryption needs each stored block before the next can start. Chained decryption goes to the
 * vector code when the chosen path has lanes, and to the interpreter otherwise.
 */
#include "block_engine.h"

#include "allocation.h"
#include "block_program.h"
#include "byte_order.h"
#include "engine_paths.h"
#include "program_interpreter.h"
#include "vector_decrypt.h"

// Lives in zeroed memory from core_alloc with no constructor run, so all-zero members must be a
// valid empty state. Decryption is kept in both forms: the vector code takes the compiled program,
// the interpreter its own.
struct BlockEngine {
    BlockProgram encryption;
    BlockProgram decryption;
    InterpreterProgram interpreted_encryption;
    InterpreterProgram interpreted_decryption;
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
    case DecryptPath::INTERPRETER: break;
    }
    // Zero lanes marks the interpreter; engine_decrypt_blocks tests for it and then ignores the
    // instruction set given here.
    return {VectorIsa::VEC128, 0};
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
            // The old chain word is used before the stored word replaces it. The stored word is
            // read again after plain is written, so with overlapping buffers the next block would
            // be chained to plaintext.
            store32_le(plain + i * bs + 4 * w, block[w] ^ chain[w]);
            chain[w] = load32_le(stored + i * bs + 4 * w);
        }
    }
}

}  // namespace

bool path_available(EncryptPath)
{
    return true;
}

bool path_available(DecryptPath path)
{
    // Answered before the shape is looked up, because vector_shape names VEC128 for the
    // interpreter too and its availability would then decide.
    if (path == DecryptPath::INTERPRETER)
        return true;
    return vector_isa_available(vector_shape(path).isa);
}

const char* path_name(EncryptPath)
{
    return "interpreter";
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
    }
    return "";
}

EnginePaths default_paths()
{
    // Of the widths, 32 blocks a call ran fastest on the benchmark keys for
    // both instruction sets.
    if (path_available(DecryptPath::AVX2_32))
        return {EncryptPath::INTERPRETER, DecryptPath::AVX2_32};
    if (path_available(DecryptPath::VEC128_32))
        return {EncryptPath::INTERPRETER, DecryptPath::VEC128_32};
    return {EncryptPath::INTERPRETER, DecryptPath::INTERPRETER};
}

BlockEngine* create_block_engine(const CipherDesc& desc, EnginePaths paths)
{
    if (!path_available(paths.encrypt) || !path_available(paths.decrypt))
        return nullptr;
    auto* engine = static_cast<BlockEngine*>(core_alloc(1, sizeof(BlockEngine)));
    if (!engine)
        return nullptr;
    engine->paths = paths;
    // Each interpreter form is built from its compiled program, so compilation comes first. The
    // chain stops at the first failure, and free_block_engine then also meets members that are
    // still all zero.
    if (!compile_program(desc, Direction::ENCRYPT, engine->encryption) ||
        !compile_program(desc, Direction::DECRYPT, engine->decryption) ||
        !prepare_interpreter(engine->encryption, engine->interpreted_encryption) ||
        !prepare_interpreter(engine->decryption, engine->interpreted_decryption)) {
        free_block_engine(engine);
        return nullptr;
    }
    return engine;
}

BlockEngine* create_block_engine(const CipherDesc& desc)
{
    // default_paths picks only available paths, so null from here does not mean an unavailable
    // path.
    return create_block_engine(desc, default_paths());
}

void free_block_engine(BlockEngine* engine)
{
    if (!engine)
        return;
    free_program(engine->encryption);
    free_program(engine->decryption);
    free_interpreter(engine->interpreted_encryption);
    free_interpreter(engine->interpreted_decryption);
    core_free(engine);
}

void engine_encrypt_block(const BlockEngine& engine, std::uint32_t* block)
{
    run_interpreter(engine.interpreted_encryption, block);
}

void engine_decrypt_block(const BlockEngine& engine, std::uint32_t* block)
{
    run_interpreter(engine.interpreted_decryption, block);
}

void engine_encrypt_blocks(const BlockEngine& engine, unsigned char* blocks, std::size_t count,
                           std::uint32_t* chain)
{
    const int words = engine.encryption.words;
    const std::size_t bs = 4 * static_cast<std::size_t>(words);
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* bytes = blocks + i * bs;
        // chain serves as the working block: it takes in the plaintext, is encrypted in place, and
        // is then both the stored block and the chaining value for the next one.
        for (int w = 0; w < words; ++w)
            chain[w] ^= load32_le(bytes + 4 * w);
        run_interpreter(engine.interpreted_encryption, chain);
        store_block(bytes, chain, words);
    }
}

void engine_decrypt_blocks(const BlockEngine& engine, const unsigned char* stored, unsigned char* plain,
                           std::size_t count, std::uint32_t* chain)
{
    const VectorShape shape = vector_shape(engine.paths.decrypt);
    if (shape.lanes == 0)
        decrypt_blocks_interpreted(engine.interpreted_decryption, stored, plain, count, chain);
    else
        vector_decrypt_blocks(engine.decryption, shape.isa, shape.lanes, stored, plain, count, chain);
}
