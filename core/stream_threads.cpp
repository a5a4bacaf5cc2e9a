#include "stream_threads.h"

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <signal.h>

#include "byte_order.h"
#include "stream_io.h"

namespace {

// The threads of one run, joined on every path out of it.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join(); }

    // False when the system refuses another thread. The new thread takes
    // no signal that another process sends: the caller's thread does, so
    // that a handler never runs beside the caller's own output (a progress
    // line). A fault stays with the thread that makes it.
    template <typename Body>
    bool start(Body body)
    {
        sigset_t sent, old;
        sigfillset(&sent);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
            sigdelset(&sent, fault);
        pthread_sigmask(SIG_BLOCK, &sent, &old);
        bool started = true;
        try {
            threads_.emplace_back(body);
        } catch (...) {
            started = false;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return started;
    }

    std::size_t size() const { return threads_.size(); }

    void join()
    {
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};

// One piece of the input: the bytes as read, and for decryption the stored
// block before them and the plain bytes (encryption works in place).
struct Piece {
    StreamBuffer input;
    StreamBuffer output;
    std::uint32_t chain[MAX_WORDS];
    std::size_t bytes;
    bool done;
};

}  // namespace

// The ring of pieces that a reader thread fills in file order and worker
// threads turn, each taking the next piece read; the caller writes them out
// in order. Piece i sits in slot i % slots; the reader reuses a slot only
// after the caller has released the piece before it in that slot. Everything below the mutex is
// shared; the bytes of a piece belong to the reader until it is counted in
// `read`, then to the worker that took it, then to the caller.
struct PieceRing {
public:
    PieceRing(std::uint64_t left, std::size_t chunk, int workers, bool in_place)
        : count_((left + chunk - 1) / chunk), left_(left), chunk_(chunk), workers_(workers), in_place_(in_place),
          // Two pieces for each worker keep every worker busy while the
          // caller writes, one more for the reader and one for the writer.
          slots_(2 * static_cast<std::size_t>(workers) + 2), pieces_(new (std::nothrow) Piece[slots_])
    {
    }

    bool allocate()
    {
        if (!pieces_)
            return false;
        for (std::size_t i = 0; i < slots_; ++i) {
            Piece& p = pieces_[i];
            p.input = alloc_stream_buffer(chunk_);
            if (!in_place_)
                p.output = alloc_stream_buffer(chunk_);
            if (!p.input || (!in_place_ && !p.output))
                return false;
        }
        return true;
    }

    int workers() const { return workers_; }

    std::uint64_t count() const { return count_; }
    std::uint64_t bytes() const { return left_; }
    Piece& piece(std::uint64_t i) { return pieces_[i % slots_]; }

    // The reader thread. With words > 0 every piece gets the stored block
    // before it as its chain, the first one `first`.
    void read_all(std::FILE* in, int words, const std::uint32_t* first)
    {
        std::uint32_t prev[MAX_WORDS] = {};
        if (words > 0)
            std::copy_n(first, words, prev);
        const std::size_t bs = 4 * static_cast<std::size_t>(words);
        for (std::uint64_t i = 0; i < count_; ++i) {
            {
                std::unique_lock lock(mutex_);
                free_.wait(lock, [&] { return stop_ || i - written_ < slots_; });
                if (stop_)
                    return;
            }
            Piece& p = piece(i);
            p.bytes = static_cast<std::size_t>(std::min<std::uint64_t>(left_ - i * chunk_, chunk_));
            const bool ok = read_exact(in, p.input.get(), p.bytes);
            if (ok && words > 0) {
                std::copy_n(prev, words, p.chain);
                load_block(prev, p.input.get() + p.bytes - bs, words);
            }
            std::lock_guard lock(mutex_);
            if (!ok) {
                // The caller may wait for the piece that will never come.
                read_failed_ = true;
                readable_.notify_all();
                done_.notify_all();
                return;
            }
            p.done = false;
            read_ = i + 1;
            readable_.notify_all();
        }
    }

    // A worker thread: turns pieces in the order they come until none is
    // left or the run stops. One worker alone takes them in file order.
    template <typename Work>
    void work_all(Work work)
    {
        for (;;) {
            std::uint64_t i;
            {
                std::unique_lock lock(mutex_);
                readable_.wait(lock, [&] { return stop_ || taken_ < read_ || taken_ == count_ || read_failed_; });
                if (stop_ || taken_ >= read_)
                    return;
                i = taken_++;
            }
            Piece& p = piece(i);
            work(p);
            std::lock_guard lock(mutex_);
            p.done = true;
            done_.notify_all();
        }
    }

    // The caller's thread: waits until piece i has been read and turned.
    // False when the reader failed before it.
    bool wait_for(std::uint64_t i)
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return (read_ > i && piece(i).done) || (read_failed_ && read_ <= i); });
        return read_ > i;
    }

    // The caller is done with piece i: its slot may be read into again.
    void release(std::uint64_t i)
    {
        std::lock_guard lock(mutex_);
        written_ = i + 1;
        free_.notify_all();
    }

    // Every thread ends at its next wait.
    void stop()
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        free_.notify_all();
        readable_.notify_all();
    }

private:
    const std::uint64_t count_;
    const std::uint64_t left_;
    const std::size_t chunk_;
    const int workers_;
    const bool in_place_;
    const std::size_t slots_;
    const std::unique_ptr<Piece[]> pieces_;

    std::mutex mutex_;
    std::condition_variable free_;       // written_ grew, or stop_
    std::condition_variable readable_;   // read_ grew, the reader failed, or stop_
    std::condition_variable done_;       // a piece was turned, or the reader failed
    std::uint64_t read_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t written_ = 0;
    bool read_failed_ = false;
    bool stop_ = false;
};

void PieceRingRelease::operator()(PieceRing* ring) const
{
    delete ring;
}

PieceRingPtr make_piece_ring(std::uint64_t left, std::size_t piece, int workers, bool in_place)
{
    PieceRingPtr ring(new (std::nothrow) PieceRing(left, piece, workers, in_place));
    if (!ring || !ring->allocate())
        return nullptr;
    return ring;
}

namespace {

// Writes the pieces in order as they become ready; stops the ring and joins
// its threads on every path out.
template <typename Write>
FileResult drain(PieceRing& ring, ThreadGroup& threads, Write write)
{
    FileResult result = FILE_DONE;
    for (std::uint64_t i = 0; i < ring.count() && result == FILE_DONE; ++i) {
        if (!ring.wait_for(i))
            result = FILE_READ_FAILED;
        else if (!write(ring.piece(i)))
            result = FILE_WRITE_FAILED;
        else
            ring.release(i);
    }
    ring.stop();
    threads.join();
    return result;
}

}  // namespace

// Starts the workers and then the reader; false, with every thread stopped
// and nothing read, when not even one worker or the reader could start.
template <typename Work>
bool start_threads(PieceRing& ring, ThreadGroup& threads, std::FILE* in, int words, const std::uint32_t* first,
                   Work work)
{
    for (int w = 0; w < ring.workers(); ++w)
        if (!threads.start([&ring, work] { ring.work_all(work); }))
            break;
    if (threads.size() != 0 && threads.start([&ring, in, words, first] { ring.read_all(in, words, first); }))
        return true;
    ring.stop();
    threads.join();
    return false;
}

FileResult decrypt_threaded(PieceRing& ring, const BlockCoder& coder, std::FILE* in, std::FILE* out,
                            const std::uint32_t* chain, std::size_t skip, std::uint64_t done, std::uint64_t total,
                            const FileProgress* progress)
{
    if (total - done != ring.bytes())
        return NO_THREAD;  // the input changed since the ring was made for it
    const std::size_t bs = 4 * static_cast<std::size_t>(coder.desc.words);
    ThreadGroup threads;
    if (!start_threads(ring, threads, in, coder.desc.words, chain, [&coder, bs](Piece& p) {
            decrypt_blocks(coder, p.input.get(), p.output.get(), p.bytes / bs, p.chain);
        }))
        return NO_THREAD;
    return drain(ring, threads, [&](Piece& p) {
        if (!write_exact(out, p.output.get() + skip, p.bytes - skip))
            return false;
        skip = 0;
        done += p.bytes;
        report_progress(progress, done, total);
        return true;
    });
}

FileResult encrypt_threaded(PieceRing& ring, const BlockCoder& coder, std::FILE* in, std::FILE* out,
                            const unsigned char* head, std::size_t head_bytes, std::uint32_t* chain,
                            std::uint64_t total, const FileProgress* progress)
{
    const std::size_t bs = 4 * static_cast<std::size_t>(coder.desc.words);
    ThreadGroup threads;
    // The one worker carries the chain from piece to piece.
    if (!start_threads(ring, threads, in, 0, nullptr, [&coder, bs, chain](Piece& p) {
            encrypt_blocks(coder, p.input.get(), p.bytes / bs, chain);
        }))
        return NO_THREAD;
    std::uint64_t done = total - ring.bytes();
    if (!write_exact(out, head, head_bytes)) {
        ring.stop();
        threads.join();
        return FILE_WRITE_FAILED;
    }
    return drain(ring, threads, [&](Piece& p) {
        if (!write_exact(out, p.input.get(), p.bytes))
            return false;
        done += p.bytes;
        report_progress(progress, done, total);
        return true;
    });
}
