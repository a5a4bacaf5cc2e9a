#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FileId from_stat(const struct stat& st)
{
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), true};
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

std::FILE* create_output(const char* path, unsigned new_file_mode)
{
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(new_file_mode));
    if (fd < 0)
        return nullptr;
    std::FILE* stream = fdopen(fd, "wb+");
    if (!stream)
        close(fd);
    return stream;
}

bool close_output(std::FILE* stream)
{
    const bool write_failed = std::fflush(stream) != 0 || std::ferror(stream) != 0;
    const bool close_failed = std::fclose(stream) != 0;
    return !write_failed && !close_failed;
}
