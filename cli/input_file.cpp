/*
 * Opens inputs as stdio streams and classifies them by fstat on the open descriptor, so the answer
 * concerns the file in hand, not its path. An input without a length can be copied block by block
 * to a nameless temporary file, whose rewound stream then replaces it. The copy consumes the
 * original stream but does not close it.
 */
#include "input_file.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor_names.h"
#include "signal_cleanup.h"

namespace {

constexpr std::size_t SPOOL_BUFFER = 64 * 1024;

std::string spool_folder()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// A file without a name where the system makes one; else a named one that
// loses its name at once, with every signal held until then.
int open_spool()
{
    const std::string folder = spool_folder();
#ifdef O_TMPFILE
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
#endif
    std::string name = folder + "/cipher_tool.spool-XXXXXX";
    // No signal comes between making the name and removing it.
    const SignalsHeld held;
    const int named = mkostemp(name.data(), O_CLOEXEC);
    if (named < 0)
        return -1;
    const bool unlinked = unlink(name.c_str()) == 0;
    if (!unlinked) {
        close(named);
        return -1;
    }
    return named;
}

bool write_all(int fd, const unsigned char* p, std::size_t n)
{
    // A write may take only part: 4096 of 65536 bytes leaves 61440 for the next turn.
    while (n > 0) {
        const ssize_t written = write(fd, p, n);
        if (written <= 0)
            return false;
        p += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::FILE* open_input(const char* path)
{
    if (named_descriptor(path) == NOT_INHERITED)
        return nullptr;
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = fdopen(fd, "rb");
    if (!stream)
        close(fd);
    return stream;
}

bool has_length(std::FILE* stream)
{
    struct stat st;
    return fstat(fileno(stream), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

bool is_folder(std::FILE* stream)
{
    struct stat st;
    return fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

std::FILE* spool_input(std::FILE* in, std::uint64_t limit, FileResult& result)
{
    // Stands for each failure below that sets no other reason.
    result = FILE_READ_FAILED;
    const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[SPOOL_BUFFER]);
    if (!buffer) {
        result = FILE_OUT_OF_MEMORY;
        return nullptr;
    }
    const int fd = open_spool();
    if (fd < 0)
        return nullptr;
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer.get(), 1, SPOOL_BUFFER, in);
        total += got;
        // Tested before the block is written, so the spool never exceeds limit; exactly limit
        // bytes still pass.
        if (total > limit) {
            result = FILE_TOO_LARGE;
            break;
        }
        if (got != 0 && !write_all(fd, buffer.get(), got))
            break;
        // A short count means the end or an error, which ferror tells apart; an input of exactly
        // 65536 bytes needs a second turn that gets 0.
        if (got < SPOOL_BUFFER) {
            if (std::ferror(in) != 0 || lseek(fd, 0, SEEK_SET) != 0)
                break;
            std::FILE* spool = fdopen(fd, "rb");
            if (!spool)
                break;
            result = FILE_DONE;
            return spool;
        }
    }
    // Every break lands here with fd not yet owned by a stream, so it is closed directly.
    close(fd);
    return nullptr;
}
