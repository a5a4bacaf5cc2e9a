#include "descriptor_names.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared_folder.h"

namespace {

// The descriptors open at the start, by number; empty until they were noted.
std::vector<bool> inherited;
bool noted = false;

// Where the system has no folder of descriptors to list, these are tried.
constexpr int TRIED_DESCRIPTORS = 1024;

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void note(int fd)
{
    if (fd < 0)
        return;
    if (static_cast<std::size_t>(fd) >= inherited.size())
        inherited.resize(static_cast<std::size_t>(fd) + 1);
    inherited[static_cast<std::size_t>(fd)] = true;
}

bool was_inherited(int fd)
{
    const bool open_now = fcntl(fd, F_GETFD) >= 0;
    if (!noted)
        return open_now;
    return open_now && static_cast<std::size_t>(fd) < inherited.size() && inherited[static_cast<std::size_t>(fd)];
}

// True when the folder is this process's folder of descriptors, by whatever
// path: /proc/self/fd, /dev/fd, /proc/<pid>/fd, a thread's own.
bool is_own_descriptor_folder(const std::string& folder)
{
    char real[PATH_MAX];
    if (!realpath(folder.c_str(), real))
        return false;
    const std::string pid = "/proc/" + std::to_string(getpid());
    const std::string r = real;
    if (r == pid + "/fd")
        return true;
    // /proc/<pid>/task/<tid>/fd
    const std::string task = pid + "/task/";
    if (r.rfind(task, 0) != 0 || r.size() < task.size() + 4 || r.compare(r.size() - 3, 3, "/fd") != 0)
        return false;
    const std::string tid = r.substr(task.size(), r.size() - 3 - task.size());
    return tid.find_first_not_of("0123456789") == std::string::npos;
}

// The number of the descriptor whose entry in the descriptor folder path is,
// or -1.
int descriptor_entry(const std::string& path)
{
    const std::string name = name_of(path);
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    if (!is_own_descriptor_folder(folder_of(path)))
        return -1;
    return std::stoi(name);
}

// When p is a symbolic link that may be followed, puts its target in p:
// false for anything else.
bool next_link(std::string& p)
{
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    struct stat folder;
    if (stat(folder_of(p).c_str(), &folder) != 0 || !may_use_entry(folder, st))
        return false;
    char text[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), text, sizeof text);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text)
        return false;
    const std::string link(text, static_cast<std::size_t>(n));
    const std::size_t slash = p.rfind('/');
    p = link[0] == '/' || slash == std::string::npos ? link : p.substr(0, slash + 1) + link;
    return true;
}

}  // namespace

void note_inherited_descriptors()
{
    inherited.clear();
    if (DIR* listing = opendir("/proc/self/fd")) {
        const int own = dirfd(listing);
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (!name.empty() && name.size() <= 9 && name.find_first_not_of("0123456789") == std::string::npos &&
                std::stoi(name) != own)
                note(std::stoi(name));
        }
        closedir(listing);
    } else {
        for (int fd = 0; fd < TRIED_DESCRIPTORS; ++fd)
            if (fcntl(fd, F_GETFD) >= 0)
                note(fd);
    }
    noted = true;
}

int named_descriptor(const char* path)
{
    std::string p = path;
    for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
        if (const int fd = descriptor_entry(p); fd >= 0)
            return was_inherited(fd) ? fd : NOT_INHERITED;
        if (!next_link(p))
            break;
    }
    return NOT_A_DESCRIPTOR;
}
