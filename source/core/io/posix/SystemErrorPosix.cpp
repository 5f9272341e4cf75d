// The one mapping from errno to the messages the user sees, on POSIX systems.
#include <cerrno>

#include <quilvane/QuilvaneError.h>
#include <quilvane/SystemError.h>

#include "PathPosix.h"

namespace quilvane {

std::string SystemErrorMessage(const std::error_code& error, const std::string& path) {
    // Both the system and the generic category carry errno values here.
    switch (error.value()) {
        case ENOENT:
            // The same errno stands for a missing file and a missing folder on
            // the way to it; only the second is an invalid name.
            return path.empty() || posix::IsFolder(posix::ParentFolder(path)) ? kFileNotFound : kInvalidFilename;
        case ENOTDIR:
        case ENAMETOOLONG:
        // Making the folders of a path reports a file where one of them
        // should be this way.
        case EEXIST:
            return kInvalidFilename;
        case EMFILE:
        case ENFILE:
            return kTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return kFileAccessDenied;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return kDiskFull;
        case ENOMEM:
            return kOutOfMemory;
        default:
            return IoErrorMessage(error.value());
    }
}

void RaiseSystemError(const std::error_code& error, const std::string& path) {
    RaiseError(SystemErrorMessage(error, path));
}

}  // namespace quilvane
