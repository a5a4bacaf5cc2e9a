/*
 * Helpers for tests that need temporary folders, files and child processes. A run goes from
 * wrapped_command through start, which forks and lets exec_command replace the child, to finish,
 * which collects the output and reaps the process; run, shell, on_terminal and have_command are
 * layers over that path. Helpers whose setup or file access fails mostly throw, while a child
 * reports its failure by exit status.
 */
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "memory_stream.h"

namespace test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "cipher-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so pattern holds the real
    // path afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error_code a failed removal is not thrown, which matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::string& text)
{
    write_file(path, Bytes(text.begin(), text.end()));
}

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path)
{
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

bool file_exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

namespace {

// The words of CIPHER_TEST_WRAPPER, split at blanks, when the program is one
// of the system's own: a memory checker then runs it.
std::vector<std::string> wrapper_for(const std::string& program)
{
    const char* wrapper = std::getenv("CIPHER_TEST_WRAPPER");
    // Only the file name counts, so a copy of the program in another folder is wrapped too.
    const std::string name = std::filesystem::path(program).filename().string();
    std::vector<std::string> words;
    if (!wrapper || (name != "cipher_gen" && name != "cipher_tool"))
        return words;
    std::istringstream in(wrapper);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

}  // namespace

std::vector<std::string> wrapped_command(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> command = wrapper_for(program);
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

namespace {

// Ends a child that could not start its program with status 127, and says
// on its standard output and error what failed and the error number, so
// that a test that sees 127 shows why. Only write and _exit: the child of
// a process with threads.
[[noreturn]] void child_failed(const char* what)
{
    // Saved first, since the writes below may change errno.
    const int error = errno;
    char text[96];
    std::size_t n = 0;
    for (const char* p = "test child: "; *p; ++p)
        text[n++] = *p;
    // The cap of 64 keeps the message inside text: 64 + 15 for the next phrase + 10 digits + the
    // newline is 90 of 96 bytes.
    for (const char* p = what; *p && n < 64; ++p)
        text[n++] = *p;
    for (const char* p = " failed, errno "; *p; ++p)
        text[n++] = *p;
    char digits[12];
    int d = 0;
    // Digits come out lowest first and are copied back in reverse: 13 is stored as 3, 1. The d ==
    // 0 test makes an error number of 0 print one digit.
    for (unsigned v = static_cast<unsigned>(error); d == 0 || v != 0; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0)
        text[n++] = digits[--d];
    text[n++] = '\n';
    [[maybe_unused]] const ssize_t out = write(1, text, n);
    [[maybe_unused]] const ssize_t err = write(2, text, n);
    _exit(127);
}

}  // namespace

// Meant for a forked child, as it does not return. in_child runs after the chdir, so a drop of
// privileges there cannot block entering cwd; a relative program path with a slash is looked up
// from cwd.
void exec_command(const std::vector<std::string>& command, const std::string& cwd,
                  const std::function<void()>& in_child)
{
    // argv borrows the characters of command, which must stay unchanged until the exec.
    std::vector<char*> argv;
    for (const auto& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        child_failed("chdir");
    if (in_child)
        in_child();
    execvp(argv[0], argv.data());
    // Reached only when execvp failed, since on success it does not return.
    child_failed("exec");
}

Started start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::function<void()>& in_child)
{
    const std::vector<std::string> command = wrapped_command(program, args);

    int pipefd[2];
    if (pipe(pipefd) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        // Only standard output goes to the pipe. Standard error stays that of the tests, which is
        // why shell adds its own 2>&1.
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        exec_command(command, cwd, in_child);
    }
    // The child must hold the only write end, or finish would wait for an end of output that never
    // comes.
    close(pipefd[1]);
    // The caller now owns the process and the descriptor; finish closes the one and reaps the
    // other, and must be called once.
    return {pid, pipefd[0]};
}

RunResult finish(const Started& started)
{
    RunResult result{-1, {}};
    char buf[4096];
    ssize_t got;
    // Reads to the end before waitpid, as a child that fills the pipe would otherwise block and
    // never exit. A grandchild that keeps the output open also holds up this loop.
    while ((got = read(started.out_fd, buf, sizeof buf)) > 0)
        result.out.append(buf, static_cast<std::size_t>(got));
    close(started.out_fd);
    int wstatus = 0;
    waitpid(started.pid, &wstatus, 0);
    // A child ended by a signal keeps status -1 and has its signal number set instead.
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    return result;
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd)
{
    return finish(start(program, args, cwd));
}

RunResult shell(const std::string& command)
{
    return run("/bin/sh", {"-c", command + " 2>&1"});
}

RunResult on_terminal(const std::string& command, const std::string& typescript, int columns)
{
    // command sits inside double quotes and typescript inside single quotes, so neither may
    // contain its own kind of quote unescaped. The -e option makes script return the command's
    // exit status.
    return shell("script -qec \"stty cols " + std::to_string(columns) + " && " + command + "\" '" + typescript +
                 "' </dev/null");
}

bool have_command(const std::string& name)
{
    return shell("command -v " + name + " >/dev/null").status == 0;
}

std::string capture(const std::function<void(std::FILE*)>& writer)
{
    MemoryWriter memory;
    if (!memory.stream())
        throw std::runtime_error("open_memstream failed");
    writer(memory.stream());
    // The text is taken only after the stream is closed, since buffered output need not be in
    // memory before that.
    const Bytes written = memory.take();
    return std::string(written.begin(), written.end());
}

Bytes random_bytes(std::mt19937& rng, std::size_t length)
{
    Bytes b(length);
    // One generator call per byte, of which the low 8 bits are kept, so length also tells how far
    // rng moves on.
    for (auto& byte : b)
        byte = static_cast<unsigned char>(rng());
    return b;
}

CipherPtr derive(const Bytes& key)
{
    CipherPtr desc(derive_cipher_bytes(key.data(), key.size()));
    // A failed derivation ends the whole test process, so callers get a non-null description and
    // need no check.
    if (!desc)
        std::abort();
    return desc;
}

}  // namespace test
