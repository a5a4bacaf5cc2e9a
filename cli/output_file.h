// Output files of both programs: which file a path or stream names, and
// writing an output so that a run that fails or is interrupted leaves it as it
// was.
//
// A regular file, new or existing, is never written in place: the data goes to
// a temporary file in the same folder, "<name>.partial-XXXXXX", created
// exclusively and readable by its owner alone, which is flushed, synced and
// renamed over the output only when everything has been written. A symbolic
// link stays a link: its target is replaced. Hard links of an existing output
// end up naming the old file. Anything else (a device, a FIFO, a terminal) is
// opened for writing alone, without emptying it, and written in place; a FIFO
// without a reader waits for one. A path that names a descriptor of the
// process (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is written through that
// descriptor, as the shell set it up: appended to after ">>", never reopened,
// emptied or renamed over.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <sys/types.h>

#include "core/stream_io.h"
#include "descriptor_names.h"

struct FileId {
    unsigned long long device;
    unsigned long long inode;
    bool known;  // false when the file does not exist or cannot be examined
};

FileId file_id(std::FILE* stream);
// Not known for a name of a descriptor that was not open when the program
// started: it names no file.
FileId file_id(const char* path);
bool same_file(const FileId& a, const FileId& b);

// An output while it is written. Removes its temporary file when it goes
// without a commit_output that succeeded.
struct OutputFile {
    std::FILE* stream = nullptr;
    int folder = -1;          // the folder of the file to replace or create, held open; -1 when written in place
    std::string folder_path;  // that folder as text, for messages
    std::string name;         // the file's entry in the folder
    std::string temp;         // the temporary file's entry in the folder; empty when written in place
    mode_t mode = 0;          // the permission bits that the replaced file gets
    uid_t owner = static_cast<uid_t>(-1);  // the existing file's owner and group, to keep
    gid_t group = static_cast<gid_t>(-1);
    FileId id{};  // the file written in place, or the one to replace; not known for a new file
    bool no_replace = false;  // committing never replaces a file: a new output, or one in a shared sticky folder
    // The stream's buffer, which holds what was written (the cipher, a key):
    // cleared when the stream is closed.
    StreamBuffer buffer;
    // Set before the output is opened by a caller that writes whole chunks:
    // the stream gets no buffer, and each write goes to the system as it
    // comes, without a copy on the way.
    bool unbuffered = false;

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

// Opens path for writing. A file that does not exist yet gets new_file_mode
// less the umask; an existing one keeps its permission bits, and its owner and
// group where the process may set them. False when the name is empty, names
// a descriptor that was not open when the program started, or the output (or
// its temporary file) cannot be created; when an existing output is not
// writable, or is another user's file in a folder with the sticky bit, where
// the rename would be refused at the end. In a sticky folder that others may
// write to, a symbolic link is followed, and an existing file replaced or
// written, only when it belongs to the caller or to the folder's owner (the
// kernel's protection of such folders, kept whatever the system's settings
// and for a privileged caller too); every link on the way is looked at so. The
// caller compares out.id with the files that the output must not be: a name
// can be changed to name another file between any check and the open.
bool open_output(const char* path, unsigned new_file_mode, OutputFile& out);

// True when path names a terminal: a descriptor of the process that is one
// (standard output on a terminal), or a terminal device by its name. A
// character device is opened to be asked, without waiting and without
// becoming the process's terminal.
bool names_terminal(const char* path);

// For a run whose output is standard output: from now on what the program
// prints on standard output goes to standard error, so that no message lands
// inside the data, and the output is written to the descriptor that standard
// output was. To be called before anything is printed.
void print_messages_on_stderr();

// For a program started with standard output closed: from now on what it
// prints on standard output goes to standard error, and an output that names
// standard output cannot be opened (open_output fails, errno EBADF), so no
// data lands on standard error. Called by start_program (program_start.h).
void print_messages_if_stdout_closed();

// Opens a new file at path, which must not exist, not even as a symbolic link
// (the links on the way to its folder are followed as open_output follows them):
// the data goes to a temporary file beside it, which commit_output links to
// path, so that no file is ever replaced and path never names part of the
// data. A file that does not exist yet gets new_file_mode less the umask.
// False, with errno EEXIST, when path exists; false too when the temporary
// file cannot be created (an empty name among them).
bool open_new_output(const char* path, unsigned new_file_mode, OutputFile& out);

// Flushes, syncs and closes the output, then renames the temporary file over
// the target (links it to the target, for a new output), and syncs the
// folder. False when a write, the sync, the close or the rename failed; then
// the temporary file is gone, the target holds what it held before, and errno
// is EEXIST when a new output's path appeared in the meantime. A temporary
// file that cannot be removed (its folder was made read-only) keeps the mode
// 0600 and is named by "Can not remove <temp>".
bool commit_output(OutputFile& out);

// From now on every signal that would end the process removes the temporary
// file of the output being written, calls on_signal (when not null; it must
// be async-signal-safe), and ends the process by the signal (see
// signal_cleanup.h). A signal that was ignored when the process started
// stays ignored.
void remove_outputs_on_signals(void (*on_signal)());
