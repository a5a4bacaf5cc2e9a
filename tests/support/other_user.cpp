#include "other_user.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <grp.h>
#include <sys/stat.h>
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

}  // namespace test
