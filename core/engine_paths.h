// The ways an engine can run its programs, for tests and benchmarks that
// need one path in particular. The programs themselves always take the
// default path; nothing outside the code chooses another.
#pragma once

#include "block_engine.h"

enum class EncryptPath {
    INTERPRETER,
};

enum class DecryptPath {
    INTERPRETER,
    VEC128_8,
    VEC128_16,
    VEC128_32,
    AVX2_8,
    AVX2_16,
    AVX2_32,
};

inline constexpr EncryptPath ALL_ENCRYPT_PATHS[] = {EncryptPath::INTERPRETER};
inline constexpr DecryptPath ALL_DECRYPT_PATHS[] = {
    DecryptPath::INTERPRETER, DecryptPath::VEC128_8, DecryptPath::VEC128_16, DecryptPath::VEC128_32,
    DecryptPath::AVX2_8,      DecryptPath::AVX2_16,  DecryptPath::AVX2_32,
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

// The paths that create_block_engine takes on this processor.
EnginePaths default_paths();

// An engine that takes the given paths; null when one of them is not
// available, or when memory runs out.
BlockEngine* create_block_engine(const CipherDesc& desc, EnginePaths paths);
