// Helpers shared by the tests: a private temporary folder, files, running a
// program and seeded random data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/cipher_desc.h"

namespace test {

// A fresh folder below the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

using Bytes = std::vector<unsigned char>;

void write_file(const std::string& path, const Bytes& bytes);
void write_file(const std::string& path, const std::string& text);
Bytes read_file(const std::string& path);
std::string read_text(const std::string& path);
bool file_exists(const std::string& path);
// The names in the folder.
std::set<std::string> names_in(const std::string& folder);

struct RunResult {
    int status;  // exit status, or -1 when the program did not exit normally
    std::string out;
    int signal = 0;  // the signal that ended the program, or 0
};

// Runs the program with the arguments (no shell), standard output captured,
// standard input empty, in the folder `cwd` when it is not empty. When the
// environment names a CIPHER_TEST_WRAPPER (such as a memory checker and its
// options), cipher_gen and cipher_tool run inside it.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd = "");

// The words that run() executes: the program and its arguments, inside the
// CIPHER_TEST_WRAPPER when there is one.
std::vector<std::string> wrapped_command(const std::string& program, const std::vector<std::string>& args);

// In a new process: goes to the folder cwd (when not empty), runs in_child
// (when given) and executes the command; never returns.
[[noreturn]] void exec_command(const std::vector<std::string>& command, const std::string& cwd,
                               const std::function<void()>& in_child);

// A program started as run() starts it and not yet waited for.
struct Started {
    int pid;
    int out_fd;  // its standard output
};

// Starts the program as run() does; `in_child` (when given) runs in the new
// process just before the program, to set a limit or a signal's disposition.
Started start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "",
              const std::function<void()>& in_child = {});

// Reads the rest of the started program's output and waits for its end.
RunResult finish(const Started& started);

// Runs a shell command line; its standard output and standard error are
// captured together.
RunResult shell(const std::string& command);

// Runs a shell command line with a pseudo-terminal of the given width as its
// standard input, output and error (through script of util-linux, which
// keeps its typescript in the file `typescript`); what the terminal showed,
// and the command's exit status. Needs have_command("script").
RunResult on_terminal(const std::string& command, const std::string& typescript, int columns = 80);

// True when the named command is on the PATH.
bool have_command(const std::string& name);

// What a writer writes to a stream, as a string.
std::string capture(const std::function<void(std::FILE*)>& writer);

Bytes random_bytes(std::mt19937& rng, std::size_t length);

// A description derived from the bytes; aborts the test program when memory
// runs out.
CipherPtr derive(const Bytes& key);

// Searches keys made from the seed for one whose description satisfies the
// predicate; returns an empty vector when none is found within `tries`.
template <typename Pred>
Bytes find_key(std::uint32_t seed, int tries, Pred pred)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < tries; ++i) {
        Bytes key = random_bytes(rng, 1 + rng() % 64);
        CipherPtr desc = derive(key);
        if (pred(*desc))
            return key;
    }
    return {};
}

}  // namespace test
