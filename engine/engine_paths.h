// The ways an engine can run a cipher, for tests and benchmarks that
// need one path in particular. The programs themselves always take the
// default paths; nothing outside the code chooses another. Each path is one
// row of the engine's table (block_engine.cpp): its name, when it is
// available, how many blocks it runs side by side and how it runs each
// operation: one block, a chain of blocks, many independent blocks.
#pragma once

struct BlockEngine;
struct CipherDesc;

// A chain of blocks encrypts one block after the other, so the paths that
// run many blocks at once encrypt one block and a chain by the interpreter,
// and only independent blocks in their lanes. REFERENCE runs the cipher's
// definition (core/block_transform.h) with nothing compiled: for a direction
// that a run does not take, or an input too small to pay for a program.
// TREE runs the same rounds with F as generated code of its tree alone
// (native_code.h), made in microseconds with no program: the definition at
// the speed of compiled code, for inputs that a program does not pay for yet.
// path_generated does not count it: it needs no program and no kind of code.
enum class EncryptPath {
    REFERENCE,
    TREE,
    INTERPRETER,
    VEC128_8,
    VEC128_16,
    VEC128_32,
    AVX2_8,
    AVX2_16,
    AVX2_32,
    NATIVE,          // generated x86-64 code, the chain of blocks in one call
    NATIVE_AVX2_8,   // generated AVX2 code, 8, 16 or 32 independent blocks a call
    NATIVE_AVX2_16,
    NATIVE_AVX2_32,
    NATIVE_AVX512_16,  // generated AVX-512 code, 16 or 32 independent blocks a call
    NATIVE_AVX512_32,
    NATIVE_GROUPED,  // the chain as NATIVE, the independent steps of a block in AVX2 lanes
    NATIVE_PASSES,   // the chain as NATIVE, the code of one pass run for every pass (it gives
                     // way to NATIVE where the passes differ in more than their constants)
};

enum class DecryptPath {
    REFERENCE,
    TREE,
    INTERPRETER,
    VEC128_8,
    VEC128_16,
    VEC128_32,
    AVX2_8,
    AVX2_16,
    AVX2_32,
    NATIVE,          // generated x86-64 code, two blocks interleaved
    NATIVE_AVX2_8,   // generated AVX2 code, 8, 16 or 32 blocks a call
    NATIVE_AVX2_16,
    NATIVE_AVX2_32,
    NATIVE_AVX512_16,  // generated AVX-512 code, 16 or 32 blocks a call
    NATIVE_AVX512_32,
};

inline constexpr EncryptPath ALL_ENCRYPT_PATHS[] = {
    EncryptPath::REFERENCE,     EncryptPath::TREE,          EncryptPath::INTERPRETER,   EncryptPath::VEC128_8,       EncryptPath::VEC128_16,      EncryptPath::VEC128_32,
    EncryptPath::AVX2_8,        EncryptPath::AVX2_16,        EncryptPath::AVX2_32,        EncryptPath::NATIVE,
    EncryptPath::NATIVE_AVX2_8, EncryptPath::NATIVE_AVX2_16, EncryptPath::NATIVE_AVX2_32, EncryptPath::NATIVE_AVX512_16,
    EncryptPath::NATIVE_AVX512_32, EncryptPath::NATIVE_GROUPED, EncryptPath::NATIVE_PASSES,
};
inline constexpr DecryptPath ALL_DECRYPT_PATHS[] = {
    DecryptPath::REFERENCE,   DecryptPath::TREE,        DecryptPath::INTERPRETER, DecryptPath::VEC128_8, DecryptPath::VEC128_16, DecryptPath::VEC128_32,
    DecryptPath::AVX2_8,      DecryptPath::AVX2_16,  DecryptPath::AVX2_32,    DecryptPath::NATIVE,
    DecryptPath::NATIVE_AVX2_8, DecryptPath::NATIVE_AVX2_16, DecryptPath::NATIVE_AVX2_32,
    DecryptPath::NATIVE_AVX512_16, DecryptPath::NATIVE_AVX512_32,
};

// The encryption path that runs as the decryption path does, by the same
// name; every decryption path has one.
inline constexpr EncryptPath encrypt_twin(DecryptPath path)
{
    switch (path) {
    case DecryptPath::REFERENCE: return EncryptPath::REFERENCE;
    case DecryptPath::TREE: return EncryptPath::TREE;
    case DecryptPath::INTERPRETER: return EncryptPath::INTERPRETER;
    case DecryptPath::VEC128_8: return EncryptPath::VEC128_8;
    case DecryptPath::VEC128_16: return EncryptPath::VEC128_16;
    case DecryptPath::VEC128_32: return EncryptPath::VEC128_32;
    case DecryptPath::AVX2_8: return EncryptPath::AVX2_8;
    case DecryptPath::AVX2_16: return EncryptPath::AVX2_16;
    case DecryptPath::AVX2_32: return EncryptPath::AVX2_32;
    case DecryptPath::NATIVE: return EncryptPath::NATIVE;
    case DecryptPath::NATIVE_AVX2_8: return EncryptPath::NATIVE_AVX2_8;
    case DecryptPath::NATIVE_AVX2_16: return EncryptPath::NATIVE_AVX2_16;
    case DecryptPath::NATIVE_AVX2_32: return EncryptPath::NATIVE_AVX2_32;
    case DecryptPath::NATIVE_AVX512_16: return EncryptPath::NATIVE_AVX512_16;
    case DecryptPath::NATIVE_AVX512_32: return EncryptPath::NATIVE_AVX512_32;
    }
    return EncryptPath::INTERPRETER;
}

struct EnginePaths {
    EncryptPath encrypt;
    DecryptPath decrypt;
};

// What an engine is made for, which decides only how its generated lane code
// treats the chain: built in for the decryption of chains (the file
// streams), left out for independent blocks (measurements over sample
// blocks). Either engine runs every operation: one that its lane code was
// not made for takes the AVX2 kernel of the same width.
enum class EngineUse { CHAINS, INDEPENDENT_BLOCKS };

// True when this build and this processor can take the path.
bool path_available(EncryptPath path);
bool path_available(DecryptPath path);

const char* path_name(EncryptPath path);
const char* path_name(DecryptPath path);

// True for the paths that run generated machine code.
bool path_generated(EncryptPath path);
bool path_generated(DecryptPath path);

// The blocks that the path runs side by side (interleaved or in lanes).
int path_blocks(EncryptPath path);
int path_blocks(DecryptPath path);

// The paths that create_block_engine takes for the cipher on this processor,
// and each of them alone. The encryption's weighs the two forms of its
// generated code, which costs a compilation and the scalar chain's code.
EnginePaths default_paths(const CipherDesc& desc);
EncryptPath default_encrypt_path(const CipherDesc& desc);
// The encryption's default without the grouped form, which it does not
// weigh: the straight chain, or the loop over the passes, whose weighing
// costs one pass's compilation and code.
EncryptPath default_chain_path(const CipherDesc& desc);
DecryptPath default_decrypt_path(const CipherDesc& desc);

// The paths that create_independent_block_engine takes: the fastest for
// independent blocks in both directions.
EnginePaths independent_paths(const CipherDesc& desc);

// The fastest paths that need no generated code: where the code cannot be
// mapped, an engine takes these instead, silently.
EnginePaths portable_paths();

// An engine that takes the given paths; null when one of them is not
// available, or when memory runs out. A path of generated code whose memory
// is refused gives way to the portable path. The engine compiles the program
// of a direction only when its path is not REFERENCE; one that has a
// REFERENCE path keeps a pointer to desc, which must outlive it.
[[nodiscard]] BlockEngine* create_block_engine(const CipherDesc& desc, EnginePaths paths,
                                               EngineUse use = EngineUse::CHAINS);

// The paths that the engine runs.
EnginePaths engine_paths(const BlockEngine& engine);
