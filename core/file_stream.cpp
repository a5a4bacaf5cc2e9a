#include "file_stream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "block_chain.h"
#include "byte_order.h"
#include "positioned_io.h"
#include "stream_io.h"
#include "stream_threads.h"

namespace {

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

// The threaded loops pay only for a file of two pieces or more (decryption
// checks the same on its own).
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

namespace {

// The clock of the cost samples: the least time per byte of each part over
// the chunks of a sample, which a thread switch in the middle of one does
// not spoil.
class Stopwatch {
public:
    explicit Stopwatch(StreamCost* cost) : cost_(cost)
    {
        if (cost_)
            *cost_ = {-1, -1, -1};
        start();
    }

    void start()
    {
        if (cost_)
            last_ = std::chrono::steady_clock::now();
    }

    // The part since the last lap took that long for `bytes` bytes.
    void lap(double StreamCost::*part, std::size_t bytes)
    {
        if (!cost_ || bytes == 0)
            return;
        const auto now = std::chrono::steady_clock::now();
        const double per_byte = std::chrono::duration<double, std::nano>(now - last_).count() / static_cast<double>(bytes);
        double& least = cost_->*part;
        if (least < 0 || per_byte < least)
            least = per_byte;
        last_ = now;
    }

private:
    StreamCost* cost_;
    std::chrono::steady_clock::time_point last_;
};

// Encrypts the next `bytes` bytes of full blocks on the caller's thread, in
// chunks, after the `used` bytes already at the start of chunk (the header
// and the partial block), which go out with the first. `left` counts the
// plaintext bytes still to come, of n. With cost, the parts are timed.
FileResult encrypt_span(const BlockCoder& coder, std::FILE* in, std::FILE* out, unsigned char* chunk,
                        std::size_t& used, std::uint64_t bytes, std::uint32_t* chain, std::uint64_t& left,
                        std::uint64_t n, const FileProgress* progress, StreamCost* cost)
{
    const std::size_t bs = block_size(coder.desc);
    const std::size_t size = chunk_size(coder.desc);
    Stopwatch clock(cost);
    StreamWriteback writeback(out);
    do {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size - used));
        unsigned char* blocks = chunk + used;
        if (!read_exact(in, blocks, piece))
            return FILE_READ_FAILED;
        clock.lap(&StreamCost::read, piece);
        encrypt_blocks(coder, blocks, piece / bs, chain);
        clock.lap(&StreamCost::cipher, piece);
        if (!write_exact(out, chunk, used + piece))
            return FILE_WRITE_FAILED;
        writeback.wrote(used + piece);
        clock.lap(&StreamCost::write, piece);
        bytes -= piece;
        left -= piece;
        used = 0;
        report_progress(progress, n - left, n);
    } while (bytes != 0);
    return FILE_DONE;
}

// Decrypts the next `bytes` stored bytes on the caller's thread, in chunks,
// dropping the first `skip` plain bytes; `done` counts the input bytes
// processed, of `length`. With cost, the parts are timed.
FileResult decrypt_span(const BlockCoder& coder, std::FILE* in, std::FILE* out, unsigned char* stored,
                        unsigned char* plain, std::uint64_t bytes, std::uint32_t* chain, std::size_t& skip,
                        std::uint64_t& done, std::uint64_t length, const FileProgress* progress, StreamCost* cost)
{
    const std::size_t bs = block_size(coder.desc);
    const std::size_t size = chunk_size(coder.desc);
    Stopwatch clock(cost);
    StreamWriteback writeback(out);
    while (bytes != 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size));
        if (!read_exact(in, stored, piece))
            return FILE_READ_FAILED;
        clock.lap(&StreamCost::read, piece);
        decrypt_blocks(coder, stored, plain, piece / bs, chain);
        clock.lap(&StreamCost::cipher, piece);
        if (!write_exact(out, plain + skip, piece - skip))
            return FILE_WRITE_FAILED;
        writeback.wrote(piece - skip);
        clock.lap(&StreamCost::write, piece);
        bytes -= piece;
        done += piece;
        skip = 0;
        report_progress(progress, done, length);
    }
    return FILE_DONE;
}

std::uint64_t pieces_of(std::uint64_t bytes, std::size_t piece)
{
    return (bytes + piece - 1) / piece;
}

// The rest of a decryption on threads, from `done` bytes of the input on;
// `offsets` between two regular files. NO_THREAD, with nothing more read or
// written, leaves it to the loop on the caller's thread.
FileResult decrypt_on_threads(const BlockCoder& coder, std::FILE* in, std::FILE* out, unsigned char* stored,
                              unsigned char* plain, std::uint32_t* chain, std::size_t& skip, std::uint64_t& done,
                              std::uint64_t length, const FileThreads& threads, bool offsets,
                              const FileProgress* progress)
{
    const std::size_t piece = piece_size(coder.desc, threads);
    int workers = threads.count;
    if (!threads.fixed) {
        StreamCost cost;
        const std::uint64_t sample = std::min<std::uint64_t>(length - done, SAMPLE_PIECES * piece);
        const FileResult r =
            decrypt_span(coder, in, out, stored, plain, sample, chain, skip, done, length, progress, &cost);
        if (r != FILE_DONE)
            return r;
        workers = decrypt_workers(cost, offsets, workers);
    }
    const std::uint64_t left = length - done;
    workers = static_cast<int>(std::min<std::uint64_t>(static_cast<unsigned>(workers), pieces_of(left, piece)));
    // Between regular files the caller's thread writes beside even one
    // worker; otherwise it is the ordered writer of two workers or more.
    if (workers < (offsets ? 1 : 2))
        return NO_THREAD;
    if (offsets) {
        // What the stream holds goes out first: the workers write past it.
        if (std::fflush(out) != 0)
            return FILE_WRITE_FAILED;
        const off_t to = ftello(out);
        if (to < 0)
            return NO_THREAD;
        const FileResult r = decrypt_positioned(coder, fileno(in), fileno(out), done, length,
                                                static_cast<std::uint64_t>(to), chain, skip, piece, workers, progress);
        // The output stream goes on after the last byte written.
        if (r == FILE_DONE && fseeko(out, to + static_cast<off_t>(left - skip), SEEK_SET) != 0)
            return FILE_WRITE_FAILED;
        return r;
    }
    const PieceRingPtr ring = make_piece_ring(left, piece, workers, false);
    if (!ring)
        return NO_THREAD;
    const FileResult r = decrypt_threaded(*ring, coder, in, out, chain, skip, done, length, progress);
    return r == FILE_DONE && !at_end(in) ? FILE_READ_FAILED : r;
}

}  // namespace

FileResult encrypt_file(const BlockCoder& coder, std::FILE* in, std::FILE* out, const StartWords& random,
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
    const auto n = static_cast<std::uint32_t>(length);
    const std::size_t t = n % bs;

    std::uint32_t chain[MAX_WORDS];
    std::copy_n(random.header, words - 1, chain);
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
        store_block(partial, random.filler, words);
        if (!read_exact(in, partial + bs - t, t))
            return FILE_READ_FAILED;
        encrypt_blocks(coder, partial, 1, chain);
        used += bs;
    }

    std::uint64_t left = n - t;
    if (const std::size_t piece = piece_size(desc, threads); use_threads(threads, left, piece)) {
        bool overlap = true;
        if (!threads.fixed) {
            StreamCost cost;
            const FileResult r = encrypt_span(coder, in, out, chunk.get(), used, std::min<std::uint64_t>(left, SAMPLE_PIECES * piece), chain, left,
                                              n, progress, &cost);
            if (r != FILE_DONE)
                return r;
            overlap = encrypt_overlap_pays(cost) && left >= 2 * static_cast<std::uint64_t>(piece);
        }
        // The header and the partial block go out ahead of the full blocks.
        const PieceRingPtr ring = overlap ? make_piece_ring(left, piece, 1, true) : nullptr;
        if (ring) {
            const FileResult r = encrypt_threaded(*ring, coder, in, out, chunk.get(), used, chain, n, progress);
            if (r != NO_THREAD)
                return r == FILE_DONE && !at_end(in) ? FILE_READ_FAILED : r;
        }
    }
    const FileResult r = encrypt_span(coder, in, out, chunk.get(), used, left, chain, left, n, progress, nullptr);
    return r == FILE_DONE && !at_end(in) ? FILE_READ_FAILED : r;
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

    std::uint64_t length;
    std::uint32_t chain[MAX_WORDS];  // H, then the newest stored block
    const FileResult header = read_header(coder, in, length, chain, streamed);
    if (header != FILE_DONE)
        return header;

    const std::size_t bs = block_size(desc);
    const std::size_t t = chain[desc.words - 1] % bs;
    // The random start of the partial block is dropped.
    std::size_t skip = t != 0 ? bs - t : 0;
    std::uint64_t done = bs;
    // Between regular files even one decrypting thread, fixed, runs beside
    // the caller's, which writes.
    const bool offsets = positioned(in, false) && positioned(out, true);
    const bool threaded = threads.count > 1 || (offsets && threads.fixed);
    if (threaded && length - done >= 2 * static_cast<std::uint64_t>(piece_size(desc, threads))) {
        const FileResult r = decrypt_on_threads(coder, in, out, stored.get(), plain.get(), chain, skip, done, length,
                                                threads, offsets, progress);
        if (r != NO_THREAD)
            return r;
    }
    const FileResult r = decrypt_span(coder, in, out, stored.get(), plain.get(), length - done, chain, skip, done,
                                      length, progress, nullptr);
    return r == FILE_DONE && !at_end(in) ? FILE_READ_FAILED : r;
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
