#include "output_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FileId from_stat(const struct stat& st)
{
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), true};
}

constexpr const char* TEMP_SUFFIX = ".partial-XXXXXX";
// The temporary file's name must fit a folder entry: a longer output name is
// cut for it.
constexpr std::size_t MAX_TEMP_BASE = NAME_MAX - 15;

// The temporary file that a signal removes: its path, and whether it is set.
// One output is written at a time.
char signal_temp[PATH_MAX];
std::atomic<bool> signal_temp_set{false};
void (*signal_hook)() = nullptr;

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flag");

void arm_signal_temp(const std::string& temp)
{
    if (temp.size() >= sizeof signal_temp)
        return;  // too long for the record: a signal leaves it behind
    std::memcpy(signal_temp, temp.c_str(), temp.size() + 1);
    signal_temp_set.store(true);
}

void disarm_signal_temp()
{
    signal_temp_set.store(false);
}

extern "C" void end_by_signal(int sig)
{
    if (signal_temp_set.load())
        unlink(signal_temp);
    if (signal_hook)
        signal_hook();
    // The handler was reset to the default on entry, and the signal is held
    // until the handler returns: then it ends the process as it would have.
    raise(sig);
}

mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The file that path names once its symbolic links are followed, as a path:
// the temporary file goes beside it and is renamed over it, so the link stays.
std::string follow_links(const char* path)
{
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        char text[PATH_MAX];
        const ssize_t n = readlink(p.c_str(), text, sizeof text);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text)
            break;
        const std::string link(text, static_cast<std::size_t>(n));
        const std::size_t slash = p.rfind('/');
        p = link[0] == '/' || slash == std::string::npos ? link : p.substr(0, slash + 1) + link;
    }
    return p;
}

std::string temp_pattern(const std::string& target)
{
    const std::size_t slash = target.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    return target.substr(0, base + std::min(target.size() - base, MAX_TEMP_BASE)) + TEMP_SUFFIX;
}

bool open_stream(int fd, OutputFile& out)
{
    if (fd < 0)
        return false;
    out.stream = fdopen(fd, "wb+");
    if (!out.stream)
        close(fd);
    return out.stream != nullptr;
}

// A device, a FIFO or a terminal is written in place, as "wb+" would.
bool open_in_place(const char* path, unsigned new_file_mode, OutputFile& out)
{
    out.target = path;
    return open_stream(open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(new_file_mode)),
                       out);
}

void remove_temp(OutputFile& out)
{
    if (out.temp.empty())
        return;
    unlink(out.temp.c_str());
    disarm_signal_temp();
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
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Creates the temporary file beside out.target and opens it.
bool open_temp(OutputFile& out)
{
    std::string temp = temp_pattern(out.target);
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    out.temp = temp;
    arm_signal_temp(out.temp);
    if (!open_stream(fd, out)) {
        remove_temp(out);
        return false;
    }
    return true;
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
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    if (!exists && errno != ENOENT)
        return false;
    if (exists && !S_ISREG(st.st_mode))
        return open_in_place(path, new_file_mode, out);
    out.target = follow_links(path);
    if (exists) {
        // A link whose text does not name its file (such as a descriptor's
        // entry under /proc) cannot be replaced by name.
        struct stat named;
        if (stat(out.target.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
            return open_in_place(path, new_file_mode, out);
        // Replacing needs only the folder's permission: a file that could not
        // be written in place is not replaced either.
        if (faccessat(AT_FDCWD, out.target.c_str(), W_OK, AT_EACCESS) != 0)
            return false;
        out.mode = st.st_mode & 07777;
        out.owner = st.st_uid;
        out.group = st.st_gid;
    } else {
        out.mode = static_cast<mode_t>(new_file_mode) & ~current_umask();
    }
    return open_temp(out);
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
    disarm_signal_temp();
    out.temp.clear();
    sync_folder(out.target);
    return true;
}

void remove_outputs_on_signals(void (*on_signal)())
{
    signal_hook = on_signal;
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
    struct sigaction action {};
    action.sa_handler = end_by_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int sig : signals)
        sigaddset(&action.sa_mask, sig);
    for (const int sig : signals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &action, nullptr);
    }
}
