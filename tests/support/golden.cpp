/*
 * Returns the golden file's text, after overwriting it when CIPHER_UPDATE_GOLDEN is neither empty
 * nor "0".
 */
#include "golden.h"

#include <cstdlib>

#include "test_support.h"

namespace test {

std::string golden(const std::string& name, const std::string& made)
{
    const std::string path = std::string(GOLDEN_DIR) + "/" + name;
    const char* update = std::getenv("CIPHER_UPDATE_GOLDEN");
    if (update && *update && std::string(update) != "0")
        write_file(path, made);
    return read_text(path);
}

}  // namespace test
