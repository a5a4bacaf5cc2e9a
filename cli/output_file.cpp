#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signal_cleanup.h"

namespace {

FileId from_stat(const struct stat& st)
{
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), true};
}

constexpr const char* TEMP_SUFFIX = ".partial-XXXXXX";
// The temporary file's name must fit a folder entry: a longer output name is
// cut for it.
constexpr std::size_t MAX_TEMP_BASE = NAME_MAX - 15;

// The descriptor that standard output was, once the messages went to
// standard error; -1 before.
int stdout_data = -1;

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

// The descriptor whose entry in the descriptor folder path is, or -1.
int descriptor_entry(const std::string& path)
{
    const std::string name = name_of(path);
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    if (!is_own_descriptor_folder(folder_of(path)))
        return -1;
    const int fd = std::stoi(name);
    return fcntl(fd, F_GETFD) >= 0 ? fd : -1;
}

mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// When p is a symbolic link, puts its target in p: false for anything else.
bool next_link(std::string& p)
{
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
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

constexpr int MAX_LINK_HOPS = 40;

// The file that path names once its symbolic links are followed, as a path:
// the temporary file goes beside it and is renamed over it, so the link stays.
std::string follow_links(const char* path)
{
    std::string p = path;
    for (int hops = 0; hops < MAX_LINK_HOPS && next_link(p); ++hops) {
    }
    return p;
}

std::string temp_pattern(const std::string& target)
{
    const std::size_t slash = target.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    return target.substr(0, base + std::min(target.size() - base, MAX_TEMP_BASE)) + TEMP_SUFFIX;
}

bool open_stream(int fd, const char* mode, OutputFile& out)
{
    if (fd < 0)
        return false;
    out.stream = fdopen(fd, mode);
    if (!out.stream)
        close(fd);
    return out.stream != nullptr;
}

// The descriptor that the data for a descriptor of the process goes to:
// standard output's own, once the messages went to standard error.
int data_descriptor(int fd)
{
    return fd == STDOUT_FILENO && stdout_data >= 0 ? stdout_data : fd;
}

// A descriptor of the process is written through a copy of it: at its
// offset, appending when the shell opened it for ">>".
bool open_descriptor(int fd, OutputFile& out)
{
    fd = data_descriptor(fd);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    out.id = from_stat(st);
    return open_stream(fcntl(fd, F_DUPFD_CLOEXEC, 3), "wb", out);
}

// Removes the temporary file; one that cannot be removed is named, so that
// the user can.
void remove_temp(OutputFile& out)
{
    if (out.temp.empty())
        return;
    if (unlink(out.temp.c_str()) != 0 && errno != ENOENT) {
        // Nobody but the owner may read what it holds.
        (void)chmod(out.temp.c_str(), 0600);
        std::printf("Can not remove %s\n", out.temp.c_str());
    }
    forget_at_signal(CLEANUP_OUTPUT);
    out.temp.clear();
}

// Gives the temporary file the replaced file's owner, group and mode. The
// owner comes first: changing it clears the set-id bits. Taking the owner or
// the group is allowed to fail (only a privileged process may give a file
// away); the mode must be set.
bool take_attributes(int fd, const OutputFile& out)
{
    if (out.owner != static_cast<uid_t>(-1) && fchown(fd, out.owner, out.group) != 0)
        (void)!fchown(fd, static_cast<uid_t>(-1), out.group);
    return fchmod(fd, out.mode) == 0;
}

// Makes the rename itself last: the folder's entry is on the disk.
void sync_folder(const std::string& target)
{
    const int fd = open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// In a folder with the sticky bit only the file's owner, the folder's owner
// and a privileged process may rename over a file: the rename at the end of
// the run would fail.
bool rename_refused(const std::string& target, const struct stat& st)
{
    struct stat folder;
    if (stat(folder_of(target).c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0)
        return false;
    const uid_t me = geteuid();
    return me != 0 && st.st_uid != me && folder.st_uid != me;
}

enum class Opened { DONE, FAILED, REGULAR };

// A device, a FIFO or a terminal is opened for writing alone: a FIFO waits
// for its reader, and nothing is emptied before the descriptor has been
// examined. REGULAR when the name turned out to be a regular file (or to
// be gone) by the time of the open: that one is replaced, never written in
// place.
Opened open_in_place(const char* path, OutputFile& out)
{
    const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Opened::REGULAR : Opened::FAILED;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return Opened::FAILED;
    }
    if (S_ISREG(st.st_mode)) {
        close(fd);
        return Opened::REGULAR;
    }
    out.target = path;
    out.id = from_stat(st);
    return open_stream(fd, "wb", out) ? Opened::DONE : Opened::FAILED;
}

// Creates the temporary file beside out.target and opens it.
bool open_temp(OutputFile& out)
{
    std::string temp = temp_pattern(out.target);
    int fd;
    {
        // Made and recorded with no signal in between.
        const SignalsHeld held;
        fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd >= 0)
            remove_at_signal(CLEANUP_OUTPUT, temp);
    }
    if (fd < 0)
        return false;
    out.temp = temp;
    if (!open_stream(fd, "wb+", out)) {
        remove_temp(out);
        return false;
    }
    return true;
}

// A regular file, new or existing, goes through a temporary file beside it.
bool open_replacement(const char* path, unsigned new_file_mode, OutputFile& out)
{
    out.target = follow_links(path);
    struct stat st;
    if (stat(out.target.c_str(), &st) == 0) {
        out.id = from_stat(st);
        // Replacing needs only the folder's permission: a file that could not
        // be written in place is not replaced either.
        if (faccessat(AT_FDCWD, out.target.c_str(), W_OK, AT_EACCESS) != 0 || rename_refused(out.target, st))
            return false;
        out.mode = st.st_mode & 07777;
        out.owner = st.st_uid;
        out.group = st.st_gid;
    } else if (errno != ENOENT) {
        return false;
    } else {
        out.mode = static_cast<mode_t>(new_file_mode) & ~current_umask();
    }
    return open_temp(out);
}

// Gives the complete temporary file the target's name: by a rename over the
// target, or for a new output by a link, which fails when the name exists
// (and by an exchange-free rename that refuses an existing name, where the
// file system has no links). A new output's temporary name then goes.
bool place_output(OutputFile& out)
{
    if (!out.no_replace)
        return std::rename(out.temp.c_str(), out.target.c_str()) == 0;
    if (link(out.temp.c_str(), out.target.c_str()) != 0 &&
        (errno == EEXIST ||
         renameat2(AT_FDCWD, out.temp.c_str(), AT_FDCWD, out.target.c_str(), RENAME_NOREPLACE) != 0))
        return false;
    remove_temp(out);
    return true;
}

}  // namespace

FileId file_id(std::FILE* stream)
{
    struct stat st;
    if (!stream || fstat(fileno(stream), &st) != 0)
        return {0, 0, false};
    return from_stat(st);
}

FileId file_id(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return {0, 0, false};
    return from_stat(st);
}

bool same_file(const FileId& a, const FileId& b)
{
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

OutputFile::~OutputFile()
{
    if (stream)
        std::fclose(stream);
    remove_temp(*this);
}

bool open_output(const char* path, unsigned new_file_mode, OutputFile& out)
{
    if (const int fd = named_descriptor(path); fd >= 0) {
        out.target = path;
        return open_descriptor(fd, out);
    }
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        const Opened opened = open_in_place(path, out);
        if (opened != Opened::REGULAR)
            return opened == Opened::DONE;
    }
    return open_replacement(path, new_file_mode, out);
}

int named_descriptor(const char* path)
{
    std::string p = path;
    for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
        if (const int fd = descriptor_entry(p); fd >= 0)
            return fd;
        if (!next_link(p))
            break;
    }
    return -1;
}

bool names_terminal(const char* path)
{
    if (const int fd = named_descriptor(path); fd >= 0)
        return isatty(data_descriptor(fd)) != 0;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const int fd = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool terminal = isatty(fd) != 0;
    close(fd);
    return terminal;
}

void print_messages_on_stderr()
{
    if (stdout_data >= 0)
        return;
    std::fflush(stdout);
    stdout_data = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (stdout_data < 0)
        return;
    // Standard output must stay open: a file opened later would get its
    // descriptor, and the messages with it.
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
}

bool open_new_output(const char* path, unsigned new_file_mode, OutputFile& out)
{
    struct stat st;
    if (lstat(path, &st) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT)
        return false;
    out.target = path;
    out.no_replace = true;
    out.mode = static_cast<mode_t>(new_file_mode) & ~current_umask();
    return open_temp(out);
}

bool commit_output(OutputFile& out)
{
    bool ok = std::fflush(out.stream) == 0 && std::ferror(out.stream) == 0;
    if (!out.temp.empty()) {
        const int fd = fileno(out.stream);
        ok = ok && fsync(fd) == 0 && take_attributes(fd, out);
    }
    ok = std::fclose(out.stream) == 0 && ok;
    out.stream = nullptr;
    if (out.temp.empty())
        return ok;
    if (!ok || !place_output(out)) {
        const int error = errno;
        remove_temp(out);
        errno = error;
        return false;
    }
    forget_at_signal(CLEANUP_OUTPUT);
    out.temp.clear();
    sync_folder(out.target);
    return true;
}

void remove_outputs_on_signals(void (*on_signal)())
{
    clean_up_on_signals(on_signal);
}
