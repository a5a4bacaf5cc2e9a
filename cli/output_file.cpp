#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared_folder.h"
#include "signal_cleanup.h"

namespace {

FileId from_stat(const struct stat& st)
{
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), true};
}

constexpr const char* TEMP_SUFFIX = ".partial-";
constexpr std::size_t TEMP_RANDOM = 6;
// The temporary file's name must fit a folder entry: a longer output name is
// cut for it.
constexpr std::size_t MAX_TEMP_BASE = NAME_MAX - 15;
constexpr int TEMP_TRIES = 100;
constexpr std::size_t STREAM_BUFFER = 64 * 1024;

// The descriptor that standard output was, once the messages went to
// standard error; -1 before.
int stdout_data = -1;

// Standard output was closed when the program started; descriptor 1 is now a
// copy of standard error, which must never take data.
bool stdout_was_closed = false;

mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

std::string joined(const std::string& folder, const std::string& name)
{
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path.append(name);
}

// Where a path leads once its symbolic links are followed: the folder that
// holds its last entry, open, and that entry's name. The folder's path is
// kept as text for the messages: the path's folders with the links' texts
// put in.
struct Place {
    int folder = -1;
    std::string folder_path;
    std::string name;
    struct stat entry {};  // the last entry, not followed; st_mode 0 when it does not exist

    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place()
    {
        if (folder >= 0)
            close(folder);
    }

    bool start(bool absolute)
    {
        if (folder >= 0)
            close(folder);
        folder = open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        folder_path.assign(absolute ? 1 : 0, '/');
        return folder >= 0;
    }

    void enter(int fd, const std::string& part)
    {
        close(folder);
        folder = fd;
        folder_path = joined(folder_path, part);
    }
};

// The next part of the path in rest, which keeps what follows it (from its
// slash on).
std::string next_part(std::string& rest)
{
    const std::size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) {
        rest.clear();
        return "";
    }
    const std::size_t end = rest.find('/', start);
    std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    rest = end == std::string::npos ? "" : rest.substr(end);
    return part;
}

// The entry, opened as itself (a link is not followed), and its status.
int open_entry(int folder, const std::string& part, struct stat& st)
{
    const int fd = openat(folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The text of the link that fd (opened as itself) is, in the folder: false
// when the folder is a shared sticky one and the link belongs neither to the
// caller nor to the folder's owner.
bool link_text(int folder, int fd, const struct stat& link, std::string& text)
{
    struct stat st;
    if (fstat(folder, &st) != 0)
        return false;
    if (!may_use_entry(st, link)) {
        errno = EACCES;
        return false;
    }
    char buf[PATH_MAX];
    const ssize_t n = readlinkat(fd, "", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf)
        return false;
    text.assign(buf, static_cast<std::size_t>(n));
    return true;
}

// Follows the path part by part from the folder where it starts, each link
// by its text, with every folder on the way held open, so that no name
// changed meanwhile leads elsewhere than what was checked. The last entry's
// link is followed when follow_last is set. False, with errno, when a part
// cannot be looked up, a link may not be followed (EACCES), there are too
// many links (ELOOP), or the path ends in a folder.
bool locate(const char* path, bool follow_last, Place& place)
{
    std::string rest = path;
    if (rest.empty()) {
        errno = ENOENT;
        return false;
    }
    if (!place.start(rest[0] == '/'))
        return false;
    for (int hops = 0;;) {
        const std::string part = next_part(rest);
        const bool last = rest.find_first_not_of('/') == std::string::npos;
        // A path that ends in a slash, "." or ".." names a folder.
        if (part.empty() || (last && (part == "." || part == ".." || !rest.empty()))) {
            errno = EISDIR;
            return false;
        }
        if (part == ".")
            continue;
        struct stat st {};
        const int fd = open_entry(place.folder, part, st);
        if (fd < 0) {
            if (errno != ENOENT || !last)
                return false;
            place.name = part;  // a new file
            place.entry = {};
            return true;
        }
        if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
            std::string text;
            const bool read = link_text(place.folder, fd, st, text);
            close(fd);
            if (!read)
                return false;
            if (++hops > MAX_LINK_HOPS) {
                errno = ELOOP;
                return false;
            }
            if (text[0] == '/' && !place.start(true))
                return false;
            rest = text + rest;
            continue;
        }
        if (last) {
            close(fd);
            place.name = part;
            place.entry = st;
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            errno = ENOTDIR;
            return false;
        }
        place.enter(fd, part);
    }
}

// The existing last entry may be replaced or written: it belongs to the
// caller or to the folder's owner where the folder is a shared sticky one.
bool may_use_last(const Place& place)
{
    struct stat folder;
    if (fstat(place.folder, &folder) != 0)
        return false;
    if (!may_use_entry(folder, place.entry)) {
        errno = EACCES;
        return false;
    }
    return true;
}

std::string temp_name(const std::string& name)
{
    static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter = 0;
    unsigned char bytes[TEMP_RANDOM];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // The name need not be secret, only new: the exclusive creation
        // makes sure of that.
        const unsigned long long n = static_cast<unsigned long long>(getpid()) * 7919u + counter++;
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(n >> (8 * i));
    }
    std::string temp = name.substr(0, std::min(name.size(), MAX_TEMP_BASE)) + TEMP_SUFFIX;
    for (const unsigned char b : bytes)
        temp += LETTERS[b % (sizeof LETTERS - 1)];
    return temp;
}

// The stream gets a buffer of the output's own, which is cleared when the
// stream has been closed, or none for an unbuffered output.
bool open_stream(int fd, const char* mode, OutputFile& out)
{
    if (fd < 0)
        return false;
    out.stream = fdopen(fd, mode);
    if (!out.stream) {
        close(fd);
        return false;
    }
    if (out.unbuffered) {
        std::setvbuf(out.stream, nullptr, _IONBF, 0);
        return true;
    }
    out.buffer = alloc_stream_buffer(STREAM_BUFFER);
    if (!out.buffer) {
        std::fclose(out.stream);
        out.stream = nullptr;
        return false;
    }
    std::setvbuf(out.stream, reinterpret_cast<char*>(out.buffer.get()), _IOFBF, STREAM_BUFFER);
    return true;
}

int close_stream(OutputFile& out)
{
    const int closed = std::fclose(out.stream);
    out.stream = nullptr;
    out.buffer.reset();
    return closed;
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
    if (fd == STDOUT_FILENO && stdout_was_closed) {
        errno = EBADF;
        return false;
    }
    fd = data_descriptor(fd);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    out.id = from_stat(st);
    return open_stream(fcntl(fd, F_DUPFD_CLOEXEC, 3), "wb", out);
}

std::string temp_path(const OutputFile& out)
{
    return joined(out.folder_path, out.temp);
}

// Removes the temporary file; one that cannot be removed is named, so that
// the user can.
void remove_temp(OutputFile& out)
{
    if (out.temp.empty())
        return;
    if (unlinkat(out.folder, out.temp.c_str(), 0) != 0 && errno != ENOENT) {
        // Nobody but the owner may read what it holds.
        (void)!fchmodat(out.folder, out.temp.c_str(), 0600, 0);
        std::printf("Can not remove %s\n", temp_path(out).c_str());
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
void sync_folder(int folder)
{
    const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// In a folder with the sticky bit only the file's owner, the folder's owner
// and a privileged process may rename over a file: the rename at the end of
// the run would fail.
bool rename_refused(const Place& place)
{
    struct stat folder;
    if (fstat(place.folder, &folder) != 0 || (folder.st_mode & S_ISVTX) == 0)
        return false;
    const uid_t me = geteuid();
    return me != 0 && place.entry.st_uid != me && folder.st_uid != me;
}

enum class Opened { DONE, FAILED, REGULAR };

// A device, a FIFO or a terminal is opened for writing alone: a FIFO waits
// for its reader, and nothing is emptied before the descriptor has been
// examined. The entry is opened as itself, never through a link, and must
// be the file that was checked. REGULAR when it turned out to be a regular
// file (or to be gone) by the time of the open: that one is replaced, never
// written in place.
Opened open_in_place(Place& place, OutputFile& out)
{
    const int fd = openat(place.folder, place.name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        place.entry = {};  // gone: a new file
        return Opened::REGULAR;
    }
    if (fd < 0)
        return Opened::FAILED;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || !same_file(from_stat(st), from_stat(place.entry))) {
        const bool regular = S_ISREG(st.st_mode);
        close(fd);
        if (!regular)
            return Opened::FAILED;
        // Looked at again as the file it now is.
        if (fstatat(place.folder, place.name.c_str(), &place.entry, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(place.entry.st_mode) || !may_use_last(place))
            return Opened::FAILED;
        return Opened::REGULAR;
    }
    out.id = from_stat(st);
    return open_stream(fd, "wb", out) ? Opened::DONE : Opened::FAILED;
}

// Creates the temporary file beside the output, in its folder, which the
// output takes over from the place.
bool open_temp(Place& place, OutputFile& out)
{
    out.folder = place.folder;
    place.folder = -1;
    out.folder_path = place.folder_path;
    out.name = place.name;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < TEMP_TRIES; ++tries) {
        const std::string temp = temp_name(out.name);
        // Made and recorded with no signal in between.
        const SignalsHeld held;
        fd = openat(out.folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            remove_at_signal(CLEANUP_OUTPUT, out.folder, temp);
            out.temp = temp;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0)
        return false;
    if (!open_stream(fd, "wb+", out)) {
        remove_temp(out);
        return false;
    }
    return true;
}

// A regular file, new or existing, goes through a temporary file beside it.
bool open_replacement(Place& place, unsigned new_file_mode, OutputFile& out)
{
    if (place.entry.st_mode != 0) {
        out.id = from_stat(place.entry);
        // Replacing needs only the folder's permission: a file that could not
        // be written in place is not replaced either.
        if (faccessat(place.folder, place.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 ||
            rename_refused(place))
            return false;
        out.mode = place.entry.st_mode & 07777;
        out.owner = place.entry.st_uid;
        out.group = place.entry.st_gid;
    } else {
        out.mode = static_cast<mode_t>(new_file_mode) & ~current_umask();
        // A file that someone puts there meanwhile is not replaced.
        struct stat folder;
        out.no_replace = fstat(place.folder, &folder) == 0 && is_shared_sticky(folder);
    }
    return open_temp(place, out);
}

// Gives the complete temporary file the output's name: by a rename over the
// old file, or where no file may be replaced by a link, which fails when the
// name exists (and by a rename that refuses an existing name, where the
// file system has no links). The temporary name then goes.
bool place_output(OutputFile& out)
{
    const char* temp = out.temp.c_str();
    const char* name = out.name.c_str();
    if (!out.no_replace)
        return renameat(out.folder, temp, out.folder, name) == 0;
    if (linkat(out.folder, temp, out.folder, name, 0) != 0 &&
        (errno == EEXIST || renameat2(out.folder, temp, out.folder, name, RENAME_NOREPLACE) != 0))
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
    if (named_descriptor(path) == NOT_INHERITED || stat(path, &st) != 0)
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
        close_stream(*this);
    remove_temp(*this);
    if (folder >= 0)
        close(folder);
}

bool open_output(const char* path, unsigned new_file_mode, OutputFile& out)
{
    const int fd = named_descriptor(path);
    if (fd >= 0)
        return open_descriptor(fd, out);
    if (fd == NOT_INHERITED) {
        errno = EBADF;
        return false;
    }
    Place place;
    if (!locate(path, true, place))
        return false;
    if (place.entry.st_mode != 0 && !may_use_last(place))
        return false;
    if (place.entry.st_mode != 0 && !S_ISREG(place.entry.st_mode)) {
        const Opened opened = open_in_place(place, out);
        if (opened != Opened::REGULAR)
            return opened == Opened::DONE;
    }
    return open_replacement(place, new_file_mode, out);
}

bool names_terminal(const char* path)
{
    const int named = named_descriptor(path);
    if (named >= 0)
        return !(named == STDOUT_FILENO && stdout_was_closed) && isatty(data_descriptor(named)) != 0;
    if (named == NOT_INHERITED)
        return false;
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
    if (stdout_data >= 0 || stdout_was_closed)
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

void print_messages_if_stdout_closed()
{
    if (fcntl(STDOUT_FILENO, F_GETFD) >= 0 || errno != EBADF)
        return;
    stdout_was_closed = true;
    // Descriptor 1 must be taken, or the next file opened would get it, and
    // the messages with it.
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0 && null != STDOUT_FILENO) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
}

bool open_new_output(const char* path, unsigned new_file_mode, OutputFile& out)
{
    // A descriptor is a file that exists.
    const int fd = named_descriptor(path);
    if (fd != NOT_A_DESCRIPTOR) {
        errno = fd >= 0 ? EEXIST : EBADF;
        return false;
    }
    Place place;
    if (!locate(path, false, place))
        return false;
    if (place.entry.st_mode != 0) {
        errno = EEXIST;
        return false;
    }
    out.no_replace = true;
    out.mode = static_cast<mode_t>(new_file_mode) & ~current_umask();
    return open_temp(place, out);
}

bool commit_output(OutputFile& out)
{
    bool ok = std::fflush(out.stream) == 0 && std::ferror(out.stream) == 0;
    if (!out.temp.empty()) {
        const int fd = fileno(out.stream);
        ok = ok && fsync(fd) == 0 && take_attributes(fd, out);
    }
    ok = close_stream(out) == 0 && ok;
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
    sync_folder(out.folder);
    return true;
}

void remove_outputs_on_signals(void (*on_signal)())
{
    clean_up_on_signals(on_signal);
}
