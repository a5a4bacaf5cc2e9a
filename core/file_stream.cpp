#include "file_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "block_chain.h"
#include "byte_order.h"
#include "stream_io.h"
#include "stream_threads.h"

namespace {

// Reads and writes move at least this much at a time, rounded up to whole
// blocks: per-block stream calls would cost more than the cipher for the
// fastest keys.
constexpr std::size_t CHUNK_TARGET = 64 * 1024;

// The pieces that threads pass between them: large enough that handing one
// over costs nothing beside its blocks, small enough that a ring of a few
// per thread stays at a few MiB.
constexpr std::size_t PIECE_TARGET = 256 * 1024;

std::size_t block_size(const CipherDesc& desc)
{
    return 4 * static_cast<std::size_t>(desc.words);
}

std::size_t whole_blocks(const CipherDesc& desc, std::size_t bytes)
{
    const std::size_t bs = block_size(desc);
    return std::max<std::size_t>(1, (bytes + bs - 1) / bs) * bs;
}

std::size_t chunk_size(const CipherDesc& desc)
{
    return whole_blocks(desc, CHUNK_TARGET);
}

std::size_t piece_size(const CipherDesc& desc, const FileThreads& threads)
{
    return whole_blocks(desc, threads.piece_bytes != 0 ? threads.piece_bytes : PIECE_TARGET);
}

// The threaded loops pay only for a file of two pieces or more.
bool use_threads(const FileThreads& threads, std::uint64_t left, std::size_t piece)
{
    return threads.count > 1 && left >= 2 * static_cast<std::uint64_t>(piece);
}

StreamBuffer alloc_chunk(const CipherDesc& desc)
{
    return alloc_stream_buffer(chunk_size(desc));
}

// The length, in 64 bits, taken by seeking to the end; the input is left at
// its start.
bool measure(std::FILE* in, std::uint64_t& length)
{
    if (fseeko(in, 0, SEEK_END) != 0)
        return false;
    const off_t end = ftello(in);
    if (end < 0 || fseeko(in, 0, SEEK_SET) != 0)
        return false;
    length = static_cast<std::uint64_t>(end);
    return true;
}

// Each value of rand() is taken as a word as it comes.
void draw_random_words(std::uint32_t* words, int count)
{
    for (int i = 0; i < count; ++i)
        words[i] = static_cast<std::uint32_t>(std::rand());
}

FileResult refuse()
{
    std::puts("Decrypt error");
    return FILE_REFUSED;
}

// Measures the input, reads its header block and decrypts it into H, and
// applies the size rule. An input that cannot be measured by seeking (a
// pipe) is `streamed`: its length is the one that its size word names, and
// whether the data holds that many bytes is known only at its end.
FileResult read_header(const BlockCoder& coder, std::FILE* in, std::uint64_t& length, std::uint32_t* H,
                       bool& streamed)
{
    const CipherDesc& desc = coder.desc;
    const std::uint64_t bs = block_size(desc);
    streamed = !measure(in, length);
    if (streamed && errno != ESPIPE)
        return FILE_READ_FAILED;
    if (!streamed && (length < bs || length % bs != 0))
        return refuse();
    unsigned char bytes[4 * MAX_WORDS];
    if (!read_exact(in, bytes, bs))
        return streamed && std::ferror(in) == 0 ? refuse() : FILE_READ_FAILED;
    load_block(H, bytes, desc.words);
    decrypt_block(coder, H);
    const std::uint64_t n = H[desc.words - 1];
    if (streamed) {
        // The one length that the size rule accepts.
        length = bs * (1 + (n + bs - 1) / bs);
        return FILE_DONE;
    }
    // L - 2 BS < N <= L - BS, kept free of subtraction so that nothing wraps.
    if (n + 2 * bs <= length || n + bs > length)
        return refuse();
    return FILE_DONE;
}

}  // namespace

FileResult check_plain_file(std::FILE* in)
{
    std::uint64_t length;
    if (!measure(in, length))
        return FILE_READ_FAILED;
    return length > MAX_PLAINTEXT_SIZE ? FILE_TOO_LARGE : FILE_DONE;
}

FileResult check_encrypted_file(const BlockCoder& coder, std::FILE* in)
{
    std::uint64_t length;
    std::uint32_t H[MAX_WORDS];
    bool streamed;
    const FileResult result = read_header(coder, in, length, H, streamed);
    if (result != FILE_DONE)
        return result;
    return fseeko(in, 0, SEEK_SET) == 0 ? FILE_DONE : FILE_READ_FAILED;
}

FileResult encrypt_file(const BlockCoder& coder, std::FILE* in, std::FILE* out, std::time_t now,
                        const FileProgress* progress, FileThreads threads)
{
    const CipherDesc& desc = coder.desc;
    const StreamBuffer chunk = alloc_chunk(desc);
    if (!chunk)
        return FILE_OUT_OF_MEMORY;
    std::uint64_t length;
    if (!measure(in, length))
        return FILE_READ_FAILED;
    if (length > MAX_PLAINTEXT_SIZE)
        return FILE_TOO_LARGE;

    const int words = desc.words;
    const std::size_t bs = block_size(desc);
    const std::size_t size = chunk_size(desc);
    const auto n = static_cast<std::uint32_t>(length);
    const std::size_t t = n % bs;
    PieceRingPtr ring;
    if (const std::size_t piece = piece_size(desc, threads); use_threads(threads, n - t, piece)) {
        // Without memory for the pieces the caller's thread does it all.
        ring = make_piece_ring(n - t, piece, 1, true);
    }

    // One seed per encryption. The draws come in a fixed order: the header's
    // random words, then, only for a partial block, the words of Q.
    std::srand(static_cast<std::uint32_t>(now) ^ desc.K[0]);
    std::uint32_t chain[MAX_WORDS];
    draw_random_words(chain, words - 1);
    chain[words - 1] = n;  // chain now holds H

    std::uint32_t block[MAX_WORDS];
    std::copy_n(chain, words, block);
    encrypt_block(coder, block);
    store_block(chunk.get(), block, words);
    std::size_t used = bs;

    // The short piece goes first, at the end of its block, so that every
    // later read and write moves whole blocks.
    if (t != 0) {
        unsigned char* partial = chunk.get() + used;
        draw_random_words(block, words);
        store_block(partial, block, words);
        if (!read_exact(in, partial + bs - t, t))
            return FILE_READ_FAILED;
        encrypt_blocks(coder, partial, 1, chain);
        used += bs;
    }

    if (ring) {
        // The header and the partial block go out ahead of the full blocks.
        const FileResult r = encrypt_threaded(*ring, coder, in, out, chunk.get(), used, chain, n, progress);
        if (r != NO_THREAD)
            return r == FILE_DONE && !at_end(in) ? FILE_READ_FAILED : r;
    }
    for (std::uint64_t left = n - t;;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, size - used));
        unsigned char* blocks = chunk.get() + used;
        if (!read_exact(in, blocks, piece))
            return FILE_READ_FAILED;
        encrypt_blocks(coder, blocks, piece / bs, chain);
        if (!write_exact(out, chunk.get(), used + piece))
            return FILE_WRITE_FAILED;
        left -= piece;
        used = 0;
        report_progress(progress, n - left, n);
        if (left == 0)
            return at_end(in) ? FILE_DONE : FILE_READ_FAILED;
    }
}

namespace {

FileResult decrypt_stream(const BlockCoder& coder, std::FILE* in, std::FILE* out, const FileProgress* progress,
                          FileThreads threads, bool& streamed)
{
    const CipherDesc& desc = coder.desc;
    const StreamBuffer stored = alloc_chunk(desc);
    if (!stored)
        return FILE_OUT_OF_MEMORY;
    const StreamBuffer plain = alloc_chunk(desc);
    if (!plain)
        return FILE_OUT_OF_MEMORY;

    // The pieces for the threads come before anything is read; for a
    // streamed input, whose length its header tells, right after it. When
    // memory for them runs short, fewer threads do, in the end the caller's
    // thread alone.
    PieceRingPtr ring;
    const auto make_ring = [&](std::uint64_t length) {
        const std::uint64_t bs = block_size(desc);
        const std::size_t piece = piece_size(desc, threads);
        if (threads.count <= 1 || length < bs || !use_threads(threads, length - bs, piece))
            return;
        const std::uint64_t pieces = (length - bs + piece - 1) / piece;
        const auto most = static_cast<int>(std::min<std::uint64_t>(pieces, static_cast<unsigned>(threads.count)));
        for (int workers = most; workers >= 1 && !ring; workers /= 2)
            ring = make_piece_ring(length - bs, piece, workers, false);
    };
    std::uint64_t length;
    if (threads.count > 1 && measure(in, length))
        make_ring(length);

    std::uint32_t chain[MAX_WORDS];  // H, then the newest stored block
    const FileResult header = read_header(coder, in, length, chain, streamed);
    if (header != FILE_DONE)
        return header;
    if (streamed)
        make_ring(length);

    const std::size_t bs = block_size(desc);
    const std::size_t size = chunk_size(desc);
    const std::size_t t = chain[desc.words - 1] % bs;
    // The random start of the partial block is dropped.
    std::size_t skip = t != 0 ? bs - t : 0;
    if (ring) {
        const FileResult r = decrypt_threaded(*ring, coder, in, out, chain, skip, bs, length, progress);
        if (r != NO_THREAD)
            return r == FILE_DONE && !at_end(in) ? FILE_READ_FAILED : r;
    }
    for (std::uint64_t left = length - bs; left != 0;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
        if (!read_exact(in, stored.get(), piece))
            return FILE_READ_FAILED;
        decrypt_blocks(coder, stored.get(), plain.get(), piece / bs, chain);
        if (!write_exact(out, plain.get() + skip, piece - skip))
            return FILE_WRITE_FAILED;
        left -= piece;
        skip = 0;
        report_progress(progress, length - left, length);
    }
    return at_end(in) ? FILE_DONE : FILE_READ_FAILED;
}

}  // namespace

FileResult decrypt_file(const BlockCoder& coder, std::FILE* in, std::FILE* out, const FileProgress* progress,
                        FileThreads threads)
{
    bool streamed = false;
    const FileResult result = decrypt_stream(coder, in, out, progress, threads, streamed);
    // A streamed input that ended early or held more than its size word
    // names breaks the size rule.
    if (streamed && result == FILE_READ_FAILED && std::ferror(in) == 0)
        return refuse();
    return result;
}
