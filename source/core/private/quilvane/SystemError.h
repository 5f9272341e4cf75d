// The messages for failures of the operating system, in one place per
// platform (posix/SystemErrorPosix.cpp, win32/SystemErrorWin32.cpp): the file
// layer and every caller that meets such a failure itself (a folder that a
// batch cannot list or make) say the same.
#pragma once

#include <string>
#include <system_error>

namespace quilvane {

// Returns the message the user sees for `error`, met by an operation on
// `path` ("File not found", "Invalid filename", ..., "I/O error N").
std::string SystemErrorMessage(const std::error_code& error, const std::string& path);

// Throws a QuilvaneError carrying SystemErrorMessage(error, path).
[[noreturn]] void RaiseSystemError(const std::error_code& error, const std::string& path);

}  // namespace quilvane
