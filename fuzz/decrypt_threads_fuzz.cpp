// Damaged and random encrypted files decrypted on 1 to 64 threads, through
// real files and pipes, into an output written as cipher_tool writes it:
// decrypt_file gives the status that the format alone gives (done, or
// refused with "Decrypt error"); an accepted file gives the format's
// plaintext; a refused one leaves a regular output as it was and writes
// nothing into a pipe unless the input is a pipe too, whose size is known
// only at its end. Pieces of a few blocks put even short files on the
// threads: between two regular files the positioned workers, otherwise the
// reader, the ring and the ordered writer.
//
// The input: byte 0 bits 0-1 the key, bit 2 the input through a pipe, bit 3
// the output through a pipe, bit 4 the count measured (at most the count)
// instead of fixed, bits 5-7 the form of the file (below); byte 1 the thread
// count (1 to 64), byte 2 the piece in blocks (1 to 16), byte 3 the block
// coder; bytes 4-5 a position and byte 6 a value for the damage; the rest is
// the file itself (form 0) or a plaintext encrypted with fixed random words
// and then damaged: 1 left whole, 2 one byte changed, 3 cut short, 4 with
// bytes appended, 5 one block removed, 6 the header forged to a size near the
// data's length, 7 two blocks swapped.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "cli/output_file.h"
#include "core/file_stream.h"
#include "fuzz_support.h"
#include "tests/support/test_support.h"

namespace {

const StartWords FUZZ_WORDS = test::seeded_start_words(31u);
const std::string OLD_OUTPUT = "the old output, which a refused file must leave";

std::string work_folder;

enum class Form { AS_IS, WHOLE, BYTE_CHANGED, CUT, APPENDED, BLOCK_REMOVED, FORGED, BLOCKS_SWAPPED };

fuzz::Bytes seal(const CipherDesc& desc, fuzz::Bytes plain)
{
    std::FILE* in = fuzz::open_reader(plain);
    test::MemoryWriter out;
    const FileResult result = encrypt_file(reference_coder(desc), in, fuzz::stream_of(out), FUZZ_WORDS);
    std::fclose(in);
    if (result != FILE_DONE)
        fuzz::fail("a plaintext in memory was not encrypted");
    return out.take();
}

fuzz::Bytes damaged(const CipherDesc& desc, Form form, fuzz::Bytes file, unsigned position, unsigned value)
{
    const std::size_t bs = 4 * static_cast<std::size_t>(desc.words);
    const std::size_t blocks = file.size() / bs;
    const auto block_at = [&](std::size_t i) { return file.begin() + static_cast<std::ptrdiff_t>(i * bs); };
    switch (form) {
    case Form::AS_IS:
    case Form::WHOLE:
        break;
    case Form::BYTE_CHANGED:
        file[position % file.size()] ^= static_cast<unsigned char>(value | 1u);
        break;
    case Form::CUT:
        file.resize(file.size() - std::min<std::size_t>(file.size(), 1 + value % (2 * bs)));
        break;
    case Form::APPENDED:
        file.insert(file.end(), 1 + value, static_cast<unsigned char>(position));
        break;
    case Form::BLOCK_REMOVED:
        file.erase(block_at(position % blocks), block_at(position % blocks + 1));
        break;
    case Form::FORGED:
        file = fuzz::forge_header(desc, file, static_cast<std::int8_t>(value));
        break;
    case Form::BLOCKS_SWAPPED:
        std::swap_ranges(block_at(position % blocks), block_at(position % blocks + 1), block_at(value % blocks));
        break;
    }
    return file;
}

// The fuzzer's own timer (SIGALRM) would interrupt a read that waits for a
// pipe, and the stream would take EINTR for a read error, which a program
// never meets: its handlers end it. The handler, installed once the runs
// begin, restarts the calls it interrupts, and the harness's threads take no
// signal at all.
void restart_calls_after_the_timer()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    struct sigaction action {};
    if (sigaction(SIGALRM, nullptr, &action) == 0 && action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
        action.sa_flags |= SA_RESTART;
        sigaction(SIGALRM, &action, nullptr);
    }
}

void block_signals()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// The read end of a pipe that a thread fills with the bytes; the thread stops
// at the first failed write (the reader went away: SIGPIPE is ignored).
std::FILE* feeding_pipe(const fuzz::Bytes& bytes, std::thread& feeder)
{
    int ends[2];
    if (pipe(ends) != 0)
        fuzz::fail("no pipe");
    feeder = std::thread([&bytes, fd = ends[1]] {
        block_signals();
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    std::FILE* stream = fdopen(ends[0], "rb");
    if (!stream)
        fuzz::fail("fdopen failed");
    return stream;
}

// The write end of a pipe whose bytes a thread collects until it is closed.
std::FILE* draining_pipe(fuzz::Bytes& into, std::thread& drainer)
{
    int ends[2];
    if (pipe(ends) != 0)
        fuzz::fail("no pipe");
    drainer = std::thread([&into, fd = ends[0]] {
        block_signals();
        unsigned char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            into.insert(into.end(), buf, buf + n);
        close(fd);
    });
    std::FILE* stream = fdopen(ends[1], "wb");
    if (!stream)
        fuzz::fail("fdopen failed");
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::capture_stdout();
    std::signal(SIGPIPE, SIG_IGN);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/decrypt_threads_fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()))
        fuzz::fail("no temporary folder");
    work_folder = pattern;
    std::atexit([] {
        std::remove((work_folder + "/in").c_str());
        std::remove((work_folder + "/out").c_str());
        rmdir(work_folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    restart_calls_after_the_timer();
    fuzz::Input input{data, size};
    const unsigned choice = input.take_byte();
    const int key = static_cast<int>(choice & 3u);
    const bool pipe_in = (choice & 4u) != 0, pipe_out = (choice & 8u) != 0;
    const CipherDesc& desc = fuzz::fixed_key(key);
    const std::size_t bs = 4 * static_cast<std::size_t>(desc.words);
    const int count = 1 + input.take_byte() % 64;
    const std::size_t piece = (1 + input.take_byte() % 16u) * bs;
    const FileThreads threads{count, piece, (choice & 16u) == 0};
    const BlockCoder coder = fuzz::fixed_coder(key, input.take_byte());
    const unsigned position = input.take_byte() | static_cast<unsigned>(input.take_byte()) << 8;
    const unsigned value = input.take_byte();
    const auto form = static_cast<Form>(choice >> 5);

    fuzz::Bytes file = input.rest();
    if (form != Form::AS_IS)
        file = damaged(desc, form, seal(desc, file), position, value);
    fuzz::Bytes expected;
    const bool accepted = fuzz::reference_decrypt(desc, file, expected);

    const std::string in_path = work_folder + "/in", out_path = work_folder + "/out";
    std::thread feeder, drainer;
    std::FILE* in;
    if (pipe_in) {
        in = feeding_pipe(file, feeder);
    } else {
        test::write_file(in_path, file);
        in = std::fopen(in_path.c_str(), "rb");
    }
    if (!in)
        fuzz::fail("the input cannot be opened");
    fuzz::Bytes written;
    std::optional<OutputFile> out;  // a regular output, as cipher_tool writes it
    std::FILE* out_stream;
    if (pipe_out) {
        out_stream = draining_pipe(written, drainer);
    } else {
        test::write_file(out_path, OLD_OUTPUT);
        out.emplace();
        if (!open_output(out_path.c_str(), 0600, *out))
            fuzz::fail("the output cannot be opened");
        out_stream = out->stream;
    }

    fuzz::start_printed();
    const FileResult result = decrypt_file(coder, in, out_stream, nullptr, threads);
    const std::string text = fuzz::printed();
    std::fclose(in);
    if (feeder.joinable())
        feeder.join();
    if (pipe_out) {
        std::fclose(out_stream);
        drainer.join();
    } else {
        if (result == FILE_DONE && !commit_output(*out))
            fuzz::fail("the output cannot be committed");
        out.reset();  // without a commit its temporary file goes
        written = test::read_file(out_path);
    }

    if (result != (accepted ? FILE_DONE : FILE_REFUSED))
        fuzz::fail(accepted ? "an accepted file was not decrypted" : "a refused file was not reported as refused");
    if (accepted ? !text.empty() : text != "Decrypt error\n")
        fuzz::fail(accepted ? "an accepted file printed something" : "a refused file did not print \"Decrypt error\"");
    if (accepted && written != expected)
        fuzz::fail("an accepted file did not decrypt to the format's plaintext");
    if (!accepted && !pipe_out && written != fuzz::Bytes(OLD_OUTPUT.begin(), OLD_OUTPUT.end()))
        fuzz::fail("a refused file changed the old output");
    if (!accepted && pipe_out && !pipe_in && !written.empty())
        fuzz::fail("a refused file that could be measured wrote something");
    return 0;
}
