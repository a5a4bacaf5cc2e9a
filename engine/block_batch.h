// E or D of many blocks that have nothing to do with one another, several at
// a time: for measurements over sample blocks, which need no chaining. The
// programs of the block engine run here over one block per vector lane in
// both directions, where the file streams can do so only when decrypting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "block_program.h"
#include "core/cipher_desc.h"

enum class BatchPath {
    INTERPRETER,   // one block after the other
    VECTOR,        // the multi-block kernel: AVX2, else 128-bit vectors
    NATIVE_LANES,  // generated AVX2 code, 8 or 32 blocks a call
};

inline constexpr BatchPath ALL_BATCH_PATHS[] = {BatchPath::INTERPRETER, BatchPath::VECTOR, BatchPath::NATIVE_LANES};

struct BlockBatch;

// True when this build and this processor can take the path.
bool batch_path_available(BatchPath path);
const char* batch_path_name(BatchPath path);

// The transform of desc in one direction by the fastest path available;
// null when memory runs out.
BlockBatch* create_block_batch(const CipherDesc& desc, Direction direction);

// The same by the given path; null also when the path is not available. A
// path of generated code whose memory is refused gives way to VECTOR.
BlockBatch* create_block_batch(const CipherDesc& desc, Direction direction, BatchPath path);

void free_block_batch(BlockBatch* batch);  // null is fine

struct BlockBatchRelease {
    void operator()(BlockBatch* batch) const { free_block_batch(batch); }
};
using BlockBatchPtr = std::unique_ptr<BlockBatch, BlockBatchRelease>;

BatchPath batch_path(const BlockBatch& batch);

// E or D of count blocks of desc.words host-order words each, one after the
// other in memory, in place.
void batch_transform(const BlockBatch& batch, std::uint32_t* blocks, std::size_t count);
