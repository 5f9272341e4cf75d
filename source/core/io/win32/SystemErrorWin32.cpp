// The one mapping from Windows error codes to the messages the user sees.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>

#include <quilvane/QuilvaneError.h>
#include <quilvane/SystemError.h>

namespace quilvane {
namespace {

// Turns an error code into the text the user sees in two steps: WindowsErrorOf first brings the
// code to a Windows error number, then this switch picks the message for it. SystemErrorMessage
// chains the two, and RaiseSystemError raises what it returns. Nothing is kept between calls.
std::string MessageForWindowsError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return kFileNotFound;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
        case ERROR_FILENAME_EXCED_RANGE:
            return kInvalidFilename;
        case ERROR_TOO_MANY_OPEN_FILES:
            return kTooManyOpenFiles;
        // A file another process holds open or has locked reads as denied access too.
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return kFileAccessDenied;
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
        case ERROR_NOT_ENOUGH_QUOTA:
            return kDiskFull;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return kOutOfMemory;
        default:
            return IoErrorMessage(static_cast<long>(error));
    }
}

// The runtime library reports some failures as errno values (the generic
// category): each is taken as the Windows error it stands for.
DWORD WindowsErrorOf(const std::error_code& error) {
    // Must come before the errno switch, as the two numberings overlap: system code 2 is
    // ERROR_FILE_NOT_FOUND, but as errno 2, ENOENT, it would end as kInvalidFilename.
    if (error.category() == std::system_category()) return static_cast<DWORD>(error.value());
    switch (error.value()) {
        case ENOENT: return ERROR_PATH_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG: return ERROR_INVALID_NAME;
        case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case ENOSPC: return ERROR_DISK_FULL;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return static_cast<DWORD>(error.value());
    }
}

}  // namespace

// The path goes unused: Windows has separate codes for a missing file and a missing folder, which
// share ENOENT on POSIX.
std::string SystemErrorMessage(const std::error_code& error, const std::string&) {
    return MessageForWindowsError(WindowsErrorOf(error));
}

void RaiseSystemError(const std::error_code& error, const std::string& path) {
    RaiseError(SystemErrorMessage(error, path));
}

}  // namespace quilvane
