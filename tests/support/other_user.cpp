/*
 * Runs code under another user id when the tests run as root, and changes nothing about the user
 * otherwise. as_user forks, lets the child switch through become_user and sends the resulting text
 * back over a pipe.
 */
#include "other_user.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace test {

bool runs_as_another_user_are_checked()
{
    return geteuid() == 0 && std::getenv("CIPHER_TEST_WRAPPER") != nullptr;
}

void become_user(uid_t uid)
{
    if (geteuid() != 0)
        return;
    // The order is essential: the groups must go while the process is still root, since after
    // setresuid it may no longer change them. Setting the real, effective and saved ids leaves no
    // way back.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
        _exit(126);
}

void drop_privileges()
{
    become_user(UNPRIVILEGED);
}

std::string reachable_copy(const char* program, const std::string& folder)
{
    if (geteuid() != 0)
        return program;
    const std::string copy = folder + "/" + std::filesystem::path(program).filename().string();
    write_file(copy, read_file(program));
    if (chmod(copy.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make " + copy + " executable");
    return copy;
}

AsUser as_user(uid_t uid, const std::function<std::string()>& what)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        become_user(uid);
        try {
            const std::string text = what();
            for (std::size_t done = 0; done < text.size();) {
                const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
                if (n <= 0)
                    _exit(1);
                done += static_cast<std::size_t>(n);
            }
        } catch (...) {
            // _exit keeps the child from returning into the caller's code and from flushing stdio
            // buffers copied from the parent.
            _exit(1);
        }
        _exit(0);
    }
    // While the parent holds the write end open, the read loop below would never see the end of
    // the pipe.
    close(fds[1]);
    AsUser result{false, {}};
    char buf[4096];
    ssize_t got;
    // Drains the pipe before waiting, because a child with more text than the pipe holds blocks
    // until it is read.
    while ((got = read(fds[0], buf, sizeof buf)) > 0)
        result.text.append(buf, static_cast<std::size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace test
