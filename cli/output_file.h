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
#include <string>

#include <sys/types.h>

struct FileId {
    unsigned long long device;
    unsigned long long inode;
    bool known;  // false when the file does not exist or cannot be examined
};

FileId file_id(std::FILE* stream);
FileId file_id(const char* path);
bool same_file(const FileId& a, const FileId& b);

// An output while it is written. Removes its temporary file when it goes
// without a commit_output that succeeded.
struct OutputFile {
    std::FILE* stream = nullptr;
    std::string target;  // the file to replace: the path with its symbolic links followed
    std::string temp;    // the temporary file; empty when the output is written in place
    mode_t mode = 0;     // the permission bits that the replaced file gets
    uid_t owner = static_cast<uid_t>(-1);  // the existing file's owner and group, to keep
    gid_t group = static_cast<gid_t>(-1);
    FileId id{};  // the file written in place, or the one to replace; not known for a new file
    bool no_replace = false;  // the output is a new file: committing never replaces one

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

// Opens path for writing. A file that does not exist yet gets new_file_mode
// less the umask; an existing one keeps its permission bits, and its owner and
// group where the process may set them. False when the output (or its
// temporary file) cannot be created, an existing output is not writable, or
// it is another user's file in a folder with the sticky bit, where the
// rename would be refused at the end. The caller compares out.id with the
// files that the output must not be: a name can be changed to name another
// file between any check and the open.
bool open_output(const char* path, unsigned new_file_mode, OutputFile& out);

// The descriptor of this process that path names: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N or a symbolic link to one of them;
// -1 for every other path and for a descriptor that is not open.
int named_descriptor(const char* path);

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

// Opens a new file at path, which must not exist, not even as a symbolic link:
// the data goes to a temporary file beside it, which commit_output links to
// path, so that no file is ever replaced and path never names part of the
// data. A file that does not exist yet gets new_file_mode less the umask.
// False, with errno EEXIST, when path exists; false too when the temporary
// file cannot be created.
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
