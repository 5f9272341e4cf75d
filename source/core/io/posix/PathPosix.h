// Names and folders on POSIX systems, for the file layer and its error
// messages. Internal to the core.
#pragma once

#include <sys/stat.h>

#include <string>

namespace quilvane::posix {

// The folder a name lies in: "." for a bare name, "/" for one in the root.
inline std::string ParentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Whether `path` names a folder (following links).
inline bool IsFolder(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace quilvane::posix
