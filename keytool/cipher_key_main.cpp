// cipher_key: makes a key whose cipher passes the quality test, tells a weak
// key from a good one, and draws a key's cipher with the map of where it is
// weak.
//
// A new key is written only once a candidate has passed, into a file that
// did not exist: an existing file is never replaced, and a failed write
// leaves no part of a key behind.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/exit_status.h"
#include "cli/key_file.h"
#include "cli/output_file.h"
#include "cli/output_writer.h"
#include "core/cipher_desc.h"
#include "key_maker.h"
#include "key_quality.h"
#include "quality_map.h"
#include "svg_drawing.h"

namespace {

constexpr const char* USAGE =
    "%s new <keyfile> [bytes]\n"
    "%s check <keyfile>\n"
    "%s draw <keyfile> <out.svg>\n\n"
    "new     Write a new key of [bytes] random bytes (16 to 4096, default 32)\n"
    "        whose cipher passes the quality test; never replaces a file\n"
    "check   Test the cipher of <keyfile>: status 0 when it passes, 2 when weak\n"
    "draw    Test it as check does and draw the cipher and where it is weak as SVG\n";

constexpr int WEAK_STATUS = 2;

// A key holds the whole cipher: private to its owner. The drawing shows the
// cipher's structure, and is as private.
constexpr mode_t KEY_MODE = 0600;

void print_summary(const CipherDesc& desc)
{
    std::printf("blocksize = %d, rounds = %d * %d, funcsize = %d\n", desc.words * 4, desc.steps, desc.passes,
                desc.funcsize);
}

void print_report(const CipherDesc& desc, const KeyQuality& quality)
{
    print_summary(desc);
    write_quality_report(stdout, quality);
}

int check_key(const char* name)
{
    // The messages are the other programs'; every failure has status 1, as
    // 2 means a weak key.
    const KeyCipher key = derive_key_file(name);
    if (!key.desc)
        return FAILURE_STATUS;
    KeyQuality quality;
    if (!measure_key_quality(*key.desc, quality)) {
        std::puts("Out of memory");
        return FAILURE_STATUS;
    }
    print_report(*key.desc, quality);
    return quality.good ? 0 : WEAK_STATUS;
}

// Measures the key as check does, prints the report and writes the drawing;
// the status is that of the drawing, whatever the verdict.
int draw_key(const char* name, const char* svg_name)
{
    remove_outputs_on_signals(nullptr);
    const KeyCipher key = derive_key_file(name);
    if (!key.desc)
        return FAILURE_STATUS;
    KeyQuality quality;
    if (!measure_key_quality(*key.desc, quality, QualityScope::BOTH, KeepPairs::YES)) {
        std::puts("Out of memory");
        return FAILURE_STATUS;
    }
    print_report(*key.desc, quality);
    const std::string svg = cipher_svg(*key.desc, diffusion_map(quality, key.desc->words));
    const bool written = write_output(svg_name, name, key.id, KEY_MODE, [&](std::FILE* out) {
        std::fwrite(svg.data(), 1, svg.size(), out);
    });
    return written ? 0 : FAILURE_STATUS;
}

// The number of bytes of a new key, or 0 when the word is no number in range.
std::size_t key_bytes(const char* word)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(word, &end, 10);
    if (errno != 0 || end == word || *end != '\0' || word[0] == '-' || n < MIN_KEY_BYTES || n > MAX_KEY_BYTES)
        return 0;
    return n;
}

// Whether a file can be made in the folder of path, so that a run that
// cannot write its key fails before the search.
bool folder_writable(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (!slash)
        return access(".", W_OK | X_OK) == 0;
    const std::string folder(path, slash == path ? 1 : static_cast<std::size_t>(slash - path));
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

// Creates the key file, which must not exist, and writes the key; on any
// failure nothing of it stays.
int write_new_key(const char* name, const std::vector<unsigned char>& key)
{
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, KEY_MODE);
    if (fd < 0) {
        if (errno == EEXIST)
            std::printf("Can not create %s: file exists\n", name);
        else
            std::printf("Can not create %s\n", name);
        return FAILURE_STATUS;
    }
    std::size_t done = 0;
    while (done < key.size()) {
        const ssize_t n = write(fd, key.data() + done, key.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0 || done != key.size()) {
        unlink(name);
        std::printf("Can not write %s\n", name);
        return FAILURE_STATUS;
    }
    return 0;
}

int new_key(const char* name, const char* bytes_word)
{
    const std::size_t bytes = bytes_word ? key_bytes(bytes_word) : DEFAULT_KEY_BYTES;
    if (bytes == 0) {
        std::printf("Invalid key length: %s (16 to 4096 bytes)\n", bytes_word);
        return FAILURE_STATUS;
    }
    // Refused before the search; the exclusive creation below still refuses
    // a file that appears in the meantime.
    struct stat st;
    if (lstat(name, &st) == 0) {
        std::printf("Can not create %s: file exists\n", name);
        return FAILURE_STATUS;
    }
    if (!folder_writable(name)) {
        std::printf("Can not create %s\n", name);
        return FAILURE_STATUS;
    }
    MadeKey made;
    switch (make_key(system_random, bytes, made)) {
    case MakeResult::DONE:
        break;
    case MakeResult::NO_RANDOM:
        std::puts("Can not read the system's random source");
        return FAILURE_STATUS;
    case MakeResult::OUT_OF_MEMORY:
        std::puts("Out of memory");
        return FAILURE_STATUS;
    case MakeResult::NONE_PASSED:
        std::printf("No good key in %d candidates\n", MAX_CANDIDATES);
        return FAILURE_STATUS;
    }
    const int status = write_new_key(name, made.key);
    if (status != 0)
        return status;
    CipherPtr desc(derive_cipher_bytes(made.key.data(), made.key.size()));
    if (!desc) {
        std::puts("Out of memory");
        return FAILURE_STATUS;
    }
    print_report(*desc, made.quality);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* program = argc > 0 ? argv[0] : "cipher_key";
    if (argc >= 3 && std::strcmp(argv[1], "new") == 0)
        return new_key(argv[2], argc >= 4 ? argv[3] : nullptr);
    if (argc >= 3 && std::strcmp(argv[1], "check") == 0)
        return check_key(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "draw") == 0)
        return draw_key(argv[2], argv[3]);
    std::printf(USAGE, program, program, program);
    return FAILURE_STATUS;
}
