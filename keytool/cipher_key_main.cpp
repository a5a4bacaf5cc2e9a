// cipher_key: makes a key whose cipher passes the quality test, tells a weak
// key from a good one, and draws a key's cipher with the map of where it is
// weak.
//
// A new key is written as every output is: into a temporary file beside it,
// synced, then linked to its name, which must not exist. An existing file is
// never replaced, and a failed or interrupted run leaves no part of a key
// behind.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <unistd.h>

#include "cli/exit_status.h"
#include "cli/help_and_version.h"
#include "cli/key_file.h"
#include "cli/output_file.h"
#include "cli/output_writer.h"
#include "cli/program_start.h"
#include "cli/system_random.h"
#include "cli/usable_cores.h"
#include "core/cipher_desc.h"
#include "core/clear_memory.h"
#include "key_maker.h"
#include "key_quality.h"
#include "key_speed.h"
#include "quality_map.h"
#include "svg_drawing.h"

namespace {

constexpr const char* USAGE =
    "%s new <keyfile> [bytes] [--fast]\n"
    "%s check <keyfile>\n"
    "%s draw <keyfile> <out.svg>\n\n"
    "new     Write a new key of [bytes] random bytes (16 to 4096, default 32)\n"
    "        whose cipher passes the quality test; never replaces a file;\n"
    "        --fast: the fastest to encrypt of the good keys found in 10 s\n"
    "check   Test the cipher of <keyfile>: status 0 when it passes, 2 when weak\n"
    "draw    Test it as check does and draw the cipher and where it is weak as SVG\n";

int print_usage(const char* program)
{
    return std::printf(USAGE, program, program, program);
}

constexpr int WEAK_STATUS = 2;

// A key holds the whole cipher: private to its owner. The drawing shows the
// cipher's structure, and is as private.
constexpr unsigned KEY_MODE = 0600;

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

// The last line of the report of a good key: what its cipher costs here. A
// weak key's cipher is not to be used, and its report stays the same on
// every run.
void print_speed(const CipherDesc& desc)
{
    CipherSpeed speed;
    if (!measure_speed(desc, usable_cores(), speed))
        return;
    std::printf("Speed: E %.0f MB/s on one thread, %.0f MB/s on %d; D %.0f MB/s on one thread, %.0f MB/s on %d\n",
                speed.encrypt_one / 1e6, speed.encrypt_all / 1e6, speed.threads, speed.decrypt_one / 1e6,
                speed.decrypt_all / 1e6, speed.threads);
}

// Derives and measures the key and prints the report; false, after the
// message, when that fails. The messages are the other programs'; every
// failure has status 1, as 2 means a weak key.
bool report_key(const char* name, KeyCipher& key, KeyQuality& quality)
{
    key = derive_key_file(name);
    if (!key.desc)
        return false;
    if (!measure_key_quality(*key.desc, key.bytes, {cipher_seed(*key.desc), usable_cores()}, quality)) {
        std::puts("Out of memory");
        return false;
    }
    print_report(*key.desc, quality);
    if (quality.good)
        print_speed(*key.desc);
    return true;
}

int check_key(const char* name)
{
    KeyCipher key{};
    KeyQuality quality;
    if (!report_key(name, key, quality))
        return FAILURE_STATUS;
    return quality.good ? 0 : WEAK_STATUS;
}

// Measures the key as check does, prints the report and writes the drawing;
// the status is that of the drawing, whatever the verdict.
int draw_key(const char* name, const char* svg_name)
{
    // An empty name can name no file: refused before any work.
    if (svg_name[0] == '\0') {
        std::printf("Can not create %s\n", svg_name);
        return FAILURE_STATUS;
    }
    // The report must not land inside a drawing written to standard output.
    if (named_descriptor(svg_name) == STDOUT_FILENO)
        print_messages_on_stderr();
    KeyCipher key{};
    KeyQuality quality;
    if (!report_key(name, key, quality))
        return FAILURE_STATUS;
    std::string svg = cipher_svg(*key.desc, diffusion_map(quality));
    const bool written = write_output(svg_name, name, key.id, KEY_MODE, [&](std::FILE* out) {
        std::fwrite(svg.data(), 1, svg.size(), out);
    });
    // The drawing shows the round keys.
    clear_memory(svg.data(), svg.size());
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

int cannot_create(const char* name)
{
    if (errno == EEXIST)
        std::printf("Can not create %s: file exists\n", name);
    else
        std::printf("Can not create %s\n", name);
    return FAILURE_STATUS;
}

int new_key(const char* name, const char* bytes_word, bool fast)
{
    const std::size_t bytes = bytes_word ? key_bytes(bytes_word) : DEFAULT_KEY_BYTES;
    if (bytes == 0) {
        std::printf("Invalid key length: %s (16 to 4096 bytes)\n", bytes_word);
        return FAILURE_STATUS;
    }
    // The temporary file comes first, so that a key that cannot be written
    // fails before the search; the link at the end still refuses a file that
    // appears in the meantime.
    OutputFile out;
    if (!open_new_output(name, KEY_MODE, out))
        return cannot_create(name);
    MadeKey made;
    const KeyPlan plan{bytes, usable_cores(), fast ? FAST_SEARCH_SECONDS : 0};
    switch (make_key(system_random, plan, made)) {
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
    const bool written = std::fwrite(made.key.data(), 1, made.key.size(), out.stream) == made.key.size();
    CipherPtr desc(derive_cipher_bytes(made.key.data(), made.key.size()));
    clear_memory(made.key.data(), made.key.size());
    if (!commit_output(out) || !written) {
        if (errno == EEXIST)
            return cannot_create(name);
        std::printf("Can not write %s\n", name);
        return FAILURE_STATUS;
    }
    if (!desc) {
        std::puts("Out of memory");
        return FAILURE_STATUS;
    }
    print_report(*desc, made.quality);
    std::printf("Confirmed on a second set of samples, from seed %llu of the system's random source: %s\n",
                static_cast<unsigned long long>(made.confirmation.seed), verdict_text(made.confirmation).c_str());
    if (fast)
        std::printf("The fastest to encrypt of the good keys among %d candidates (the %d fastest tested)\n",
                    made.candidates, made.tested);
    print_speed(*desc);
    return 0;
}

// What a command returns when its words are not the ones it takes.
constexpr int WRONG_WORDS = -1;

// new <keyfile> [bytes] [--fast]: --fast only last.
int run_new(char** words, int count)
{
    const bool fast = count >= 2 && std::strcmp(words[count - 1], "--fast") == 0;
    const int given = count - (fast ? 1 : 0);
    if (given > 2)
        return WRONG_WORDS;
    return new_key(words[0], given == 2 ? words[1] : nullptr, fast);
}

int run_check(char** words, int)
{
    return check_key(words[0]);
}

int run_draw(char** words, int)
{
    return draw_key(words[0], words[1]);
}

// The commands and the words each takes after its name: exactly these, so
// that a stray word (a file that a shell pattern gave, say) is never taken
// for something else.
struct Command {
    const char* name;
    int least;
    int most;
    int (*run)(char** words, int count);
};

constexpr Command COMMANDS[] = {
    {"new", 1, 3, run_new},
    {"check", 1, 1, run_check},
    {"draw", 2, 2, run_draw},
};

}  // namespace

int main(int argc, char** argv)
{
    start_program();
    const char* program = argc > 0 ? argv[0] : "cipher_key";
    remove_outputs_on_signals(nullptr);
    if (const std::optional<int> status = answer_help_or_version(argc, argv, "cipher_key", print_usage))
        return *status;
    for (const Command& command : COMMANDS) {
        const int count = argc - 2;
        if (argc >= 2 && std::strcmp(argv[1], command.name) == 0 && count >= command.least &&
            count <= command.most) {
            const int status = command.run(argv + 2, count);
            if (status != WRONG_WORDS)
                return status;
        }
    }
    print_usage(program);
    return FAILURE_STATUS;
}
