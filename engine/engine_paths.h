// The ways an engine can run its programs, for tests and benchmarks that
// need one path in particular. The programs themselves always take the
// default path; nothing outside the code chooses another. Each path is one
// row of the engine's table (block_engine.cpp): its name, when it is
// available, how many blocks it runs side by side and how it runs them.
#pragma once

struct BlockEngine;
struct CipherDesc;

enum class EncryptPath {
    INTERPRETER,
    NATIVE,          // generated x86-64 code, the chain of blocks in one call
    NATIVE_GROUPED,  // the same with the independent steps of a block in AVX2 lanes
};

enum class DecryptPath {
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
};

inline constexpr EncryptPath ALL_ENCRYPT_PATHS[] = {EncryptPath::INTERPRETER, EncryptPath::NATIVE,
                                                    EncryptPath::NATIVE_GROUPED};
inline constexpr DecryptPath ALL_DECRYPT_PATHS[] = {
    DecryptPath::INTERPRETER, DecryptPath::VEC128_8, DecryptPath::VEC128_16, DecryptPath::VEC128_32,
    DecryptPath::AVX2_8,      DecryptPath::AVX2_16,  DecryptPath::AVX2_32,    DecryptPath::NATIVE,
    DecryptPath::NATIVE_AVX2_8, DecryptPath::NATIVE_AVX2_16, DecryptPath::NATIVE_AVX2_32,
};

struct EnginePaths {
    EncryptPath encrypt;
    DecryptPath decrypt;
};

// True when this build and this processor can take the path.
bool path_available(EncryptPath path);
bool path_available(DecryptPath path);

const char* path_name(EncryptPath path);
const char* path_name(DecryptPath path);

// True for the paths that run generated machine code.
bool path_generated(EncryptPath path);
bool path_generated(DecryptPath path);

// The blocks that the path decrypts side by side (interleaved or in lanes).
int path_blocks(DecryptPath path);

// The paths that create_block_engine takes for the cipher on this processor.
EnginePaths default_paths(const CipherDesc& desc);

// The fastest paths that need no generated code: where the code cannot be
// mapped, an engine takes these instead, silently.
EnginePaths portable_paths();

// An engine that takes the given paths; null when one of them is not
// available, or when memory runs out. A path of generated code whose memory
// is refused gives way to the portable path.
[[nodiscard]] BlockEngine* create_block_engine(const CipherDesc& desc, EnginePaths paths);

// The paths that the engine runs.
EnginePaths engine_paths(const BlockEngine& engine);
