#include "output_writer.h"

bool write_output(const char* name, const char* key_name, const FileId& key_id, unsigned new_file_mode,
                  const std::function<void(std::FILE*)>& writer)
{
    const auto refuse = [&] {
        std::printf("Can not create %s: same file as %s\n", name, key_name);
        return false;
    };
    if (same_file(file_id(name), key_id))
        return refuse();
    OutputFile out;
    if (!open_output(name, new_file_mode, out)) {
        std::printf("Can not create %s\n", name);
        return false;
    }
    // The name may have been changed to name the key since it was looked at:
    // nothing has been written to it.
    if (same_file(out.id, key_id))
        return refuse();
    writer(out.stream);
    if (!commit_output(out)) {
        std::printf("Can not write %s\n", name);
        return false;
    }
    return true;
}
