// The one way the benchmarks make their temporary files: a fresh folder
// below $TMPDIR (or /tmp when it is unset or empty), removed with everything
// in it when the folder goes out of scope.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class TempFolder {
public:
    // stem names the folder ("stem-XXXXXX"); a folder that cannot be made
    // ends the benchmark with a message.
    explicit TempFolder(const char* stem)
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::fprintf(stderr, "%s: cannot make a folder below %s\n", stem, pattern.c_str());
            std::exit(1);
        }
        dir_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};
