// The engine's run-time defaults: which paths an engine takes for a cipher
// on this processor. Each rule is one sentence beside its figures; the
// measurements that chose them are in bench/README.md.
#include "core/allocation.h"
#include "engine/compiler/block_program.h"
#include "engine/compiler/native_code.h"
#include "engine/compiler/step_groups.h"
#include "engine_paths.h"

namespace {

// Decryption's generated AVX2 lane code runs one vector of blocks a call;
// two where the rounds of a block wait on one another: a narrow block (at
// most NARROW_WORDS words) or a small program (at most SMALL_WORDS words
// and fewer than SMALL_TREE_OPS operators in all the rounds' trees); four
// for a tiny program (narrow, fewer than TINY_TREE_OPS), whose code stays
// small.
constexpr int NARROW_WORDS = 4;
constexpr int SMALL_WORDS = 7;
constexpr int SMALL_TREE_OPS = 1000;
constexpr int TINY_TREE_OPS = 300;

// The AVX-512 lane code runs two vectors of 16 blocks side by side where
// both copies fit its registers, for blocks of at most TWO_VECTORS_WORDS
// words and trees of at most TWO_VECTORS_LEAVES leaves, and for the blocks
// of at most TWO_VECTORS_NARROW_WORDS words whatever their trees (their
// rounds wait on one another); else one.
constexpr int TWO_VECTORS_WORDS = 10;
constexpr int TWO_VECTORS_LEAVES = 18;
constexpr int TWO_VECTORS_NARROW_WORDS = 3;

// Encryption takes the groups of independent steps in AVX2 lanes instead of
// the scalar chain where the chain's code is past the instruction cache
// (INSTRUCTION_CACHE bytes) and has at least INSTRUCTIONS_PER_GROUP
// instructions for each group, in blocks of at least two registers of lanes.
constexpr int INSTRUCTION_CACHE = 32 * 1024;
constexpr int INSTRUCTIONS_PER_GROUP = 160;

// The chain loops over the passes (the code of one pass run for each) where
// its straight code would be past what the processor's cache of decoded
// instructions feeds at full rate (front_end_bench finds the cliff at 23 to
// 26 KB) and one pass's code stays well inside it (PASS_CODE_LIMIT bytes).
// The straight code is weighed as passes times one pass's code, which
// counts the block's entry and exit once a pass and so comes out up to 3 KB
// over it (at 8 passes): STRAIGHT_CODE_LIMIT is that estimate's limit. The
// loop reads every constant that differs from pass to pass from its data,
// and those loads cost more than the front end gains where the pass's code
// is itself near the cliff. Measured
// (encrypt_form_bench, seeds 34 and 35): 2 passes of 12 to 23 KB each ran
// 0.69-1.02x the straight chain, 4 and 8 passes of 4 to 10 KB each, from
// straight code of 28 to 64 KB (estimated 29 to 66), 1.12-1.42x, and from
// straight code of 24 KB (estimated 25.8) 0.95x.
constexpr int STRAIGHT_CODE_LIMIT = 27 * 1024;
constexpr int PASS_CODE_LIMIT = 11 * 1024;

DecryptPath avx512_path(const CipherDesc& desc)
{
    const bool two_vectors = desc.words <= TWO_VECTORS_NARROW_WORDS ||
                             (desc.words <= TWO_VECTORS_WORDS && desc.funcsize <= TWO_VECTORS_LEAVES);
    return two_vectors ? DecryptPath::NATIVE_AVX512_32 : DecryptPath::NATIVE_AVX512_16;
}

bool grouped_encryption_pays(const CipherDesc& desc)
{
    if (!native_available(NativeKind::ENCRYPT_GROUPED) || desc.words < 2 * GROUP_LANES)
        return false;
    auto* groups = static_cast<StepGroups*>(core_alloc(1, sizeof(StepGroups)));
    if (!groups)
        return false;
    group_steps(desc, true, *groups);
    const int group_count = groups->count;
    core_free(groups);
    BlockProgram program;
    if (!compile_program(desc, Direction::ENCRYPT, native_costs(), program))
        return false;
    NativeCode code;
    const bool done = generate_native(program, NativeKind::ENCRYPT_CHAIN, 1, code) == NativeResult::DONE;
    const bool pays = done && code.counts.code_bytes > INSTRUCTION_CACHE &&
                      code.counts.instructions >= INSTRUCTIONS_PER_GROUP * group_count;
    free_native(code);
    free_program(program);
    return pays;
}

// Weighs one pass's straight code, which costs a compilation and the code of
// that pass alone.
bool pass_loop_pays(const CipherDesc& desc)
{
    if (!native_available(NativeKind::ENCRYPT_PASSES) || desc.passes * PASS_CODE_LIMIT < STRAIGHT_CODE_LIMIT)
        return false;
    BlockProgram pass;
    if (!compile_pass(desc, 0, native_costs(), pass))
        return false;
    NativeCode code;
    const bool done = generate_native(pass, NativeKind::ENCRYPT_CHAIN, 1, code) == NativeResult::DONE;
    const int bytes = code.counts.code_bytes;
    free_native(code);
    free_program(pass);
    return done && bytes <= PASS_CODE_LIMIT && desc.passes * bytes >= STRAIGHT_CODE_LIMIT;
}

}  // namespace

// The portable kernels run 32 blocks a call, their fastest width with
// either instruction set; encryption's chain runs on the interpreter.
EnginePaths portable_paths()
{
    if (path_available(DecryptPath::AVX2_32))
        return {EncryptPath::INTERPRETER, DecryptPath::AVX2_32};
    if (path_available(DecryptPath::VEC128_32))
        return {EncryptPath::INTERPRETER, DecryptPath::VEC128_32};
    return {EncryptPath::INTERPRETER, DecryptPath::INTERPRETER};
}

// Independent blocks take one vector of 8 blocks of generated AVX2 lane
// code a call, whose registers a long round function does not overflow, or
// the AVX-512 code at the width of the key's decryption, else the portable
// kernels.
EnginePaths independent_paths(const CipherDesc& desc)
{
    if (path_available(DecryptPath::NATIVE_AVX512_16)) {
        const DecryptPath path = avx512_path(desc);
        return {encrypt_twin(path), path};
    }
    if (path_available(DecryptPath::NATIVE_AVX2_8))
        return {EncryptPath::NATIVE_AVX2_8, DecryptPath::NATIVE_AVX2_8};
    const DecryptPath portable = portable_paths().decrypt;
    return {encrypt_twin(portable), portable};
}

EncryptPath default_chain_path(const CipherDesc& desc)
{
    if (!path_available(EncryptPath::NATIVE))
        return portable_paths().encrypt;
    return pass_loop_pays(desc) ? EncryptPath::NATIVE_PASSES : EncryptPath::NATIVE;
}

EncryptPath default_encrypt_path(const CipherDesc& desc)
{
    const EncryptPath chain = default_chain_path(desc);
    if (chain != EncryptPath::NATIVE)
        return chain;
    return grouped_encryption_pays(desc) ? EncryptPath::NATIVE_GROUPED : EncryptPath::NATIVE;
}

DecryptPath default_decrypt_path(const CipherDesc& desc)
{
    const int tree_ops = desc.steps * desc.passes * desc.funcsize;
    const bool narrow = desc.words <= NARROW_WORDS;
    const bool tiny = narrow && tree_ops < TINY_TREE_OPS;
    const bool small = desc.words <= SMALL_WORDS && tree_ops < SMALL_TREE_OPS;
    if (path_available(DecryptPath::NATIVE_AVX512_16))
        return avx512_path(desc);
    if (path_available(DecryptPath::NATIVE_AVX2_8))
        return tiny              ? DecryptPath::NATIVE_AVX2_32
               : narrow || small ? DecryptPath::NATIVE_AVX2_16
                                 : DecryptPath::NATIVE_AVX2_8;
    if (path_available(DecryptPath::NATIVE))
        return DecryptPath::NATIVE;
    return portable_paths().decrypt;
}

EnginePaths default_paths(const CipherDesc& desc)
{
    return {default_encrypt_path(desc), default_decrypt_path(desc)};
}
