/*
 * Routes block work through a table of function pointers and supplies the table for the reference
 * evaluator. The public functions pass the coder's context on unread; in the reference coder that
 * context is the cipher description itself, which the adapters cast back before they call E or D.
 * The chained adapters take the block length from the description and leave the chaining to the
 * header's templates.
 */
#include "block_chain.h"

#include "block_transform.h"
#include "byte_order.h"

namespace {

const CipherDesc& desc_of(const void* context)
{
    // The cast holds only for a context set by reference_coder, so REFERENCE_OPS must not be
    // paired with another implementation's context.
    return *static_cast<const CipherDesc*>(context);
}

void reference_encrypt_block(const void* context, std::uint32_t* block)
{
    E(desc_of(context), block);
}

void reference_decrypt_block(const void* context, std::uint32_t* block)
{
    D(desc_of(context), block);
}

void reference_encrypt_blocks(const void* context, unsigned char* blocks, std::size_t count, std::uint32_t* chain)
{
    const CipherDesc& desc = desc_of(context);
    encrypt_chained(blocks, count, chain, desc.words, [&](std::uint32_t* block) { E(desc, block); });
}

void reference_decrypt_blocks(const void* context, const unsigned char* stored, unsigned char* plain,
                              std::size_t count, std::uint32_t* chain)
{
    const CipherDesc& desc = desc_of(context);
    decrypt_chained(stored, plain, count, chain, desc.words, [&](std::uint32_t* block) { D(desc, block); });
}

constexpr BlockCoderOps REFERENCE_OPS = {reference_encrypt_block, reference_decrypt_block, reference_encrypt_blocks,
                                         reference_decrypt_blocks};

}  // namespace

BlockCoder reference_coder(const CipherDesc& desc)
{
    // The coder keeps a reference and a pointer to desc, not a copy, so desc must outlive it.
    return {desc, &REFERENCE_OPS, &desc};
}

void encrypt_block(const BlockCoder& coder, std::uint32_t* block)
{
    coder.ops->encrypt_block(coder.context, block);
}

void decrypt_block(const BlockCoder& coder, std::uint32_t* block)
{
    coder.ops->decrypt_block(coder.context, block);
}

void encrypt_blocks(const BlockCoder& coder, unsigned char* blocks, std::size_t count, std::uint32_t* chain)
{
    coder.ops->encrypt_blocks(coder.context, blocks, count, chain);
}

void decrypt_blocks(const BlockCoder& coder, const unsigned char* stored, unsigned char* plain, std::size_t count,
                    std::uint32_t* chain)
{
    coder.ops->decrypt_blocks(coder.context, stored, plain, count, chain);
}
