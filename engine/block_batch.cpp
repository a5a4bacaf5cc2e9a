#include "block_batch.h"

#include <cstring>

#include "core/allocation.h"
#include "core/byte_order.h"
#include "native_code.h"
#include "program_interpreter.h"
#include "vector_decrypt.h"

struct BlockBatch {
    BatchPath path;
    int words;
    BlockProgram program;
    InterpreterProgram interpreted;
    NativeCode native;
    VectorIsa isa;
};

namespace {

// Of the widths, 32 blocks a call ran fastest for both instruction sets. The
// generated code runs one vector of 8 blocks a call: with two or four side
// by side, the registers of a long round function spill even for blocks of
// two to four words, and the keys with the largest trees ran slower.
constexpr int VECTOR_LANES = 32;
constexpr int NATIVE_LANES = 8;

bool vector_available(VectorIsa& isa)
{
    for (VectorIsa candidate : {VectorIsa::AVX2, VectorIsa::VEC128})
        if (vector_isa_available(candidate)) {
            isa = candidate;
            return true;
        }
    return false;
}

// The multi-block kernel chains the blocks as a decryption does: out i =
// T(in i) ^ in i - 1. A chaining value of zeros and the xor with the block
// before undo that.
void transform_vector(const BlockBatch& batch, std::uint32_t* blocks, std::size_t count)
{
    const int words = batch.words;
    const std::size_t bs = 4 * static_cast<std::size_t>(words);
    unsigned char in[VECTOR_LANES * 4 * MAX_WORDS], out[VECTOR_LANES * 4 * MAX_WORDS];
    for (std::size_t base = 0; base < count; base += VECTOR_LANES) {
        const std::size_t m = count - base < VECTOR_LANES ? count - base : VECTOR_LANES;
        std::uint32_t* first = blocks + base * static_cast<std::size_t>(words);
        for (std::size_t l = 0; l < m; ++l)
            store_block(in + l * bs, first + l * static_cast<std::size_t>(words), words);
        std::uint32_t chain[MAX_WORDS] = {};
        vector_decrypt_blocks(batch.program, batch.isa, VECTOR_LANES, in, out, m, chain);
        for (std::size_t l = 0; l < m; ++l)
            for (int w = 0; w < words; ++w)
                first[l * static_cast<std::size_t>(words) + static_cast<std::size_t>(w)] =
                    load32_le(out + l * bs + 4 * static_cast<std::size_t>(w)) ^
                    (l == 0 ? 0u : load32_le(in + (l - 1) * bs + 4 * static_cast<std::size_t>(w)));
    }
}

// The generated AVX2 code chains its blocks as a decryption does, from a
// zero block before the first; the xor with the block before undoes that.
// Its reads and stores past the blocks stay in the copies.
void transform_native(const BlockBatch& batch, std::uint32_t* blocks, std::size_t count)
{
    const std::size_t words = static_cast<std::size_t>(batch.words);
    const std::size_t bs = 4 * words;
    const std::size_t lanes = static_cast<std::size_t>(batch.native.lanes);
    const unsigned char zero[4 * MAX_WORDS + 32] = {};
    unsigned char in[32 * 4 * MAX_WORDS + 32] = {}, out[32 * 4 * MAX_WORDS + 32];
    for (std::size_t base = 0; base < count; base += lanes) {
        const std::size_t m = count - base < lanes ? count - base : lanes;
        std::uint32_t* first = blocks + base * words;
        for (std::size_t l = 0; l < m; ++l)
            store_block(in + l * bs, first + l * words, batch.words);
        run_native_decrypt_lanes(batch.native, in, zero, out);
        for (std::size_t l = 0; l < m; ++l)
            for (std::size_t w = 0; w < words; ++w)
                first[l * words + w] =
                    load32_le(out + l * bs + 4 * w) ^ (l == 0 ? 0u : load32_le(in + (l - 1) * bs + 4 * w));
    }
}

}  // namespace

bool batch_path_available(BatchPath path)
{
    VectorIsa isa;
    switch (path) {
    case BatchPath::INTERPRETER: return true;
    case BatchPath::VECTOR: return vector_available(isa);
    case BatchPath::NATIVE_LANES: return native_available(NativeKind::DECRYPT_AVX2) && vector_available(isa);
    }
    return false;
}

const char* batch_path_name(BatchPath path)
{
    switch (path) {
    case BatchPath::INTERPRETER: return "interpreter";
    case BatchPath::VECTOR: return "vector";
    case BatchPath::NATIVE_LANES: return "native_lanes";
    }
    return "";
}

BlockBatch* create_block_batch(const CipherDesc& desc, Direction direction)
{
    BatchPath path = BatchPath::INTERPRETER;
    for (BatchPath candidate : ALL_BATCH_PATHS)
        if (batch_path_available(candidate))
            path = candidate;
    return create_block_batch(desc, direction, path);
}

BlockBatch* create_block_batch(const CipherDesc& desc, Direction direction, BatchPath path)
{
    if (!batch_path_available(path))
        return nullptr;
    auto* batch = static_cast<BlockBatch*>(core_alloc(1, sizeof(BlockBatch)));
    if (!batch)
        return nullptr;
    batch->path = path;
    batch->words = desc.words;
    bool ready = compile_program(desc, direction, batch->program);
    if (ready && path == BatchPath::NATIVE_LANES) {
        // The kind's code runs any program over the lanes, an encryption as
        // well as a decryption.
        const NativeResult r =
            generate_native(batch->program, NativeKind::DECRYPT_AVX2, NATIVE_LANES, batch->native);
        ready = r != NativeResult::NO_MEMORY;
        if (r == NativeResult::NO_CODE)
            batch->path = BatchPath::VECTOR;
    }
    if (ready && batch->path == BatchPath::VECTOR)
        ready = vector_available(batch->isa);
    if (ready && batch->path == BatchPath::INTERPRETER)
        ready = prepare_interpreter(batch->program, batch->interpreted);
    if (!ready) {
        free_block_batch(batch);
        return nullptr;
    }
    return batch;
}

void free_block_batch(BlockBatch* batch)
{
    if (!batch)
        return;
    free_program(batch->program);
    free_interpreter(batch->interpreted);
    free_native(batch->native);
    core_free(batch);
}

BatchPath batch_path(const BlockBatch& batch)
{
    return batch.path;
}

void batch_transform(const BlockBatch& batch, std::uint32_t* blocks, std::size_t count)
{
    switch (batch.path) {
    case BatchPath::NATIVE_LANES:
        transform_native(batch, blocks, count);
        return;
    case BatchPath::VECTOR:
        transform_vector(batch, blocks, count);
        return;
    case BatchPath::INTERPRETER:
        for (std::size_t i = 0; i < count; ++i)
            run_interpreter(batch.interpreted, blocks + i * static_cast<std::size_t>(batch.words));
        return;
    }
}
