// The rate at which one writer fills one file on a file system: what a
// program that does nothing but write the output would take. Creates a new
// file, writes the given number of bytes in 1 MiB pieces from one buffer
// (random bytes, touched before the first write), syncs and closes it, as
// cipher_tool does with its output. The file is left for the caller to
// remove.
//
//   one_writer <bytes> <new file>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t PIECE = 1u << 20;

bool write_all(int fd, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    char* end = nullptr;
    const unsigned long long bytes = argc == 3 ? std::strtoull(argv[1], &end, 10) : 0;
    if (argc != 3 || *end != '\0') {
        std::fprintf(stderr, "usage: one_writer <bytes> <new file>\n");
        return 2;
    }
    std::vector<unsigned char> piece(PIECE);
    unsigned state = 12345;
    for (unsigned char& b : piece) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 24);
    }
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "one_writer: cannot create %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    for (unsigned long long left = bytes; left > 0;) {
        const std::size_t n = left < PIECE ? static_cast<std::size_t>(left) : PIECE;
        if (!write_all(fd, piece.data(), n)) {
            std::fprintf(stderr, "one_writer: cannot write %s: %s\n", argv[2], std::strerror(errno));
            close(fd);
            return 1;
        }
        left -= n;
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        std::fprintf(stderr, "one_writer: cannot sync %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    return 0;
}
