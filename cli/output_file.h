// Output files of both programs: which file a path or stream names, and the
// creation of an output.
#pragma once

#include <cstdio>

struct FileId {
    unsigned long long device;
    unsigned long long inode;
    bool known;  // false when the file does not exist or cannot be examined
};

FileId file_id(std::FILE* stream);
FileId file_id(const char* path);
bool same_file(const FileId& a, const FileId& b);

// Opens path for update as "wb+" does: created when missing, emptied when it
// exists. A created file gets mode new_file_mode (less the umask); an existing
// file keeps its mode. Null on failure.
std::FILE* create_output(const char* path, unsigned new_file_mode);

// Flushes and closes an output; false when a write or the close failed.
bool close_output(std::FILE* stream);
