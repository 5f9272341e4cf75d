// What the fuzz targets share: failing loudly, reading a file whole, the
// outcome of a conversion (its bytes or its message) and the check that no
// temporary file was left.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <quilvane/QuilvaneError.h>

namespace quilvane::fuzz {

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a conversion gave: its bytes, or the error's message.
struct Outcome {
    std::string Bytes;
    std::string Error;
    bool operator==(const Outcome&) const = default;
};

template <typename Convert>
Outcome Catch(Convert convert) {
    Outcome o;
    try {
        o.Bytes = convert();
    } catch (const QuilvaneError& e) {
        o.Error = e.what();
    }
    return o;
}

inline void CheckNoTemporaryLeft(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) Fail("cannot list " + folder);
    while (const dirent* entry = ::readdir(dir))
        if (std::strncmp(entry->d_name, ".quilvane-", 10) == 0) Fail(std::string("left behind: ") + entry->d_name);
    ::closedir(dir);
}

}  // namespace quilvane::fuzz
