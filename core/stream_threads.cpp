#include "stream_threads.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <signal.h>

#include "byte_order.h"
#include "positioned_io.h"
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
          // RING_SPARE_SLOTS (stream_defaults.h).
          slots_(static_cast<std::size_t>(workers + std::min(workers, RING_SPARE_SLOTS)) + 2),
          pieces_(new (std::nothrow) Piece[slots_])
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
    // Half as many workers at each refusal, down to one.
    for (int w = workers; w >= 1; w /= 2) {
        PieceRingPtr ring(new (std::nothrow) PieceRing(left, piece, w, in_place));
        if (ring && ring->allocate())
            return ring;
    }
    return nullptr;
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
    StreamWriteback writeback(out);
    return drain(ring, threads, [&](Piece& p) {
        if (!write_exact(out, p.output.get() + skip, p.bytes - skip))
            return false;
        writeback.wrote(p.bytes - skip);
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
    StreamWriteback writeback(out);
    return drain(ring, threads, [&](Piece& p) {
        if (!write_exact(out, p.input.get(), p.bytes))
            return false;
        writeback.wrote(p.bytes);
        done += p.bytes;
        report_progress(progress, done, total);
        return true;
    });
}

namespace {

// One slot of a positioned run: the stored block before its piece and the
// piece, and the plain bytes.
struct PositionedSlot {
    StreamBuffer stored;
    StreamBuffer plain;
    std::uint64_t piece = 0;       // the piece that the slot holds once `ready`
    std::size_t bytes = 0;         // its plain bytes, the dropped start excluded
    bool ready = false;
    bool read = false;             // its read succeeded
};

// What the threads of one positioned run share. Each worker takes the next
// piece, reads it with the stored block before it and decrypts it in a slot.
// Several workers each write their own pieces from their own slot, the
// caller's thread among them: the system makes the writes to one file one
// at a time, and a worker that waits for its write leaves no other waiting,
// while its bytes are still in its core's cache. One worker alone hands its
// pieces to the caller's thread instead, which writes them in file order
// while the worker decrypts the next: piece i sits in slot i % slots. A
// worker that finds no free slot waits until all but two are free, so that
// a write-bound run wakes it once for several pieces; the caller waits only
// for the very piece it is to write next.
class PositionedRun {
public:
    PositionedRun(const BlockCoder& coder, int in, int out, std::uint64_t from, std::uint64_t length,
                  std::uint64_t to, const std::uint32_t* chain, std::size_t skip, std::size_t piece,
                  PositionedSlot* slots, std::size_t slot_count)
        : coder_(coder), in_(in), out_(out), from_(from), length_(length), to_(to), chain_(chain), skip_(skip),
          piece_(piece), count_((length - from + piece - 1) / piece), slots_(slots), slot_count_(slot_count)
    {
    }

    // A worker that writes its own pieces from `slot` until none is left or
    // a piece failed; the caller's thread reports the progress.
    void work_and_write(PositionedSlot& slot, const FileProgress* progress)
    {
        for (;;) {
            if (failed_at_.load(std::memory_order_relaxed) != NONE)
                return;
            const std::uint64_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= count_)
                return;
            FileResult r = turn(i, slot) ? FILE_DONE : FILE_READ_FAILED;
            const std::uint64_t to = to_ + i * piece_ - (i == 0 ? 0 : skip_);
            if (r == FILE_DONE && !write_at(out_, plain_of(i, slot), slot.bytes, to))
                r = FILE_WRITE_FAILED;
            if (r != FILE_DONE) {
                fail(i, r);
                return;
            }
            start_writeback(out_, to, slot.bytes);
            done_.fetch_add(slot.bytes + (i == 0 ? skip_ : 0), std::memory_order_relaxed);
            if (progress)
                report_progress(progress, done_.load(std::memory_order_relaxed), length_);
        }
    }

    // The one worker that hands its pieces to the caller's thread: reads and
    // decrypts them until none is left or the run stops.
    void work_for_writer()
    {
        const std::uint64_t batch = slot_count_ > 2 ? slot_count_ - 2 : 1;
        for (std::uint64_t i = 0; i < count_; ++i) {
            PositionedSlot& slot = slots_[i % slot_count_];
            {
                std::unique_lock lock(mutex_);
                if (!stop_ && i >= written_ + slot_count_) {
                    // Slots for pieces i to i + batch - 1.
                    resume_at_ = i + batch - slot_count_;
                    free_.wait(lock, [&] { return stop_ || written_ >= resume_at_; });
                    resume_at_ = NONE;
                }
                if (stop_)
                    return;
            }
            const bool read = turn(i, slot);
            std::lock_guard lock(mutex_);
            slot.piece = i;
            slot.read = read;
            slot.ready = true;
            if (waiting_ == i)
                ready_.notify_one();
        }
    }

    // The caller's thread beside work_for_writer: writes the pieces in file
    // order, then stops the worker.
    void write_all(const FileProgress* progress)
    {
        FileResult result = FILE_DONE;
        std::uint64_t to = to_;
        std::uint64_t i = 0;
        for (; i < count_ && result == FILE_DONE; ++i) {
            PositionedSlot& slot = slots_[i % slot_count_];
            {
                std::unique_lock lock(mutex_);
                waiting_ = i;
                ready_.wait(lock, [&] { return slot.ready && slot.piece == i; });
                waiting_ = NONE;
            }
            if (!slot.read) {
                result = FILE_READ_FAILED;
            } else if (!write_at(out_, plain_of(i, slot), slot.bytes, to)) {
                result = FILE_WRITE_FAILED;
            } else {
                start_writeback(out_, to, slot.bytes);
                to += slot.bytes;
                done_.fetch_add(slot.bytes + (i == 0 ? skip_ : 0), std::memory_order_relaxed);
                report_progress(progress, done_.load(std::memory_order_relaxed), length_);
            }
            std::lock_guard lock(mutex_);
            slot.ready = false;
            written_ = i + 1;
            if (written_ >= resume_at_)
                free_.notify_one();
        }
        if (result != FILE_DONE)
            fail(i - 1, result);
        std::lock_guard lock(mutex_);
        stop_ = true;
        free_.notify_one();
    }

    // The run's result once every thread has ended: the first failure in
    // file order, else whether the input ended where it was measured to.
    FileResult result()
    {
        std::lock_guard lock(mutex_);
        return failed_at_ != NONE ? failure_ : ends_at(in_, length_) ? FILE_DONE : FILE_READ_FAILED;
    }

private:
    static constexpr std::uint64_t NONE = ~std::uint64_t{0};

    // Reads piece i with the stored block before it (given for the first:
    // the chain) and decrypts it into the slot; false when the read failed.
    bool turn(std::uint64_t i, PositionedSlot& slot)
    {
        const int words = coder_.desc.words;
        const std::size_t bs = 4 * static_cast<std::size_t>(words);
        const std::uint64_t at = from_ + i * piece_;
        const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(length_ - at, piece_));
        unsigned char* stored = slot.stored.get();
        if (i == 0) {
            store_block(stored, chain_, words);
            if (!read_at(in_, stored + bs, bytes, at))
                return false;
        } else if (!read_at(in_, stored, bs + bytes, at - bs)) {
            return false;
        }
        std::uint32_t chain[MAX_WORDS];
        load_block(chain, stored, words);
        decrypt_blocks(coder_, stored + bs, slot.plain.get(), bytes / bs, chain);
        slot.bytes = bytes - (i == 0 ? skip_ : 0);
        return true;
    }

    // The plain bytes of piece i to write: the first piece drops the random
    // start of the partial block.
    const unsigned char* plain_of(std::uint64_t i, const PositionedSlot& slot) const
    {
        return slot.plain.get() + (i == 0 ? skip_ : 0);
    }

    // The failure of the first piece in file order is the run's.
    void fail(std::uint64_t i, FileResult r)
    {
        std::lock_guard lock(mutex_);
        if (i < failed_at_.load()) {
            failed_at_.store(i);
            failure_ = r;
        }
    }

    const BlockCoder& coder_;
    const int in_, out_;
    const std::uint64_t from_, length_, to_;
    const std::uint32_t* const chain_;
    const std::size_t skip_, piece_;
    const std::uint64_t count_;
    PositionedSlot* const slots_;
    const std::size_t slot_count_;
    std::atomic<std::uint64_t> next_{0};           // the next piece to take
    std::atomic<std::uint64_t> done_{from_};       // input bytes processed, for the progress
    std::atomic<std::uint64_t> failed_at_{NONE};

    std::mutex mutex_;
    FileResult failure_ = FILE_DONE;
    std::condition_variable ready_;  // a piece became ready while the caller waited for it
    std::condition_variable free_;   // the caller wrote up to resume_at_, or stop_
    std::uint64_t written_ = 0;      // the pieces that the caller wrote
    std::uint64_t waiting_ = NONE;   // the piece that the caller waits for
    std::uint64_t resume_at_ = NONE; // the count of written pieces that the worker waits for
    bool stop_ = false;
};

}  // namespace

FileResult decrypt_positioned(const BlockCoder& coder, int in, int out, std::uint64_t from, std::uint64_t length,
                              std::uint64_t to, const std::uint32_t* chain, std::size_t skip, std::size_t piece,
                              int workers, const FileProgress* progress)
{
    const std::size_t bs = 4 * static_cast<std::size_t>(coder.desc.words);
    const std::uint64_t count = (length - from + piece - 1) / piece;
    // One worker fills a few slots for the caller's writes; more have one
    // each.
    const bool caller_writes = workers == 1;
    const auto wanted = static_cast<std::size_t>(
        caller_writes ? std::min<std::uint64_t>(count, 1 + POSITIONED_SPARE_SLOTS) : static_cast<std::uint64_t>(workers));
    // Every buffer comes before any thread starts; where the memory for
    // some slots is refused, fewer slots and workers do the work.
    const std::unique_ptr<PositionedSlot[]> slots(new (std::nothrow) PositionedSlot[wanted]);
    if (!slots)
        return NO_THREAD;
    std::size_t usable = 0;
    for (; usable < wanted; ++usable) {
        PositionedSlot& slot = slots[usable];
        slot.stored = alloc_stream_buffer(bs + piece);
        slot.plain = alloc_stream_buffer(piece);
        if (!slot.stored || !slot.plain)
            break;
    }
    if (usable == 0)
        return NO_THREAD;
    PositionedRun run(coder, in, out, from, length, to, chain, skip, piece, slots.get(), usable);
    ThreadGroup threads;
    if (caller_writes) {
        if (!threads.start([&run] { run.work_for_writer(); }))
            return NO_THREAD;
        run.write_all(progress);
    } else {
        for (std::size_t w = 1; w < usable; ++w)
            if (!threads.start([&run, &slot = slots[w]] { run.work_and_write(slot, nullptr); }))
                break;
        run.work_and_write(slots[0], progress);
    }
    threads.join();
    return run.result();
}
