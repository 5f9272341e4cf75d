// The messages for failures of the operating system, in one place per
// platform (posix/SystemErrorPosix.cpp, win32/SystemErrorWin32.cpp): the file
// layer and every caller that meets such a failure itself (a folder that a
// batch cannot list or make) say the same. Also what a front end asks of the
// file layer about the files it meets: a batch's stricter rules for what it
// may write, and the removal of temporary files when a signal ends the
// program.
#pragma once

#include <string>
#include <system_error>

namespace quilvane {

// Returns the message the user sees for `error`, met by an operation on
// `path` ("File not found", "Invalid filename", ..., "I/O error N").
std::string SystemErrorMessage(const std::error_code& error, const std::string& path);

// Throws a QuilvaneError carrying SystemErrorMessage(error, path).
[[noreturn]] void RaiseSystemError(const std::error_code& error, const std::string& path);

// While an object of this type lives, the conversions of the thread that
// made it follow a batch's rules. A batch runs over folders someone else may
// have prepared, so a name there must not lead it elsewhere: an existing
// normal-map name that is not a regular file (a symbolic link, a dangling
// one, a pipe, a device, a folder) is not written through but fails, saying
// what it is. And a pipe named as a height map is waited for only a while:
// without a program writing to it, it fails instead of holding the batch.
// The one-file form, where the user names the target, follows links.
class BatchFileRules {
public:
    BatchFileRules();
    ~BatchFileRules();
    BatchFileRules(const BatchFileRules&) = delete;
    BatchFileRules& operator=(const BatchFileRules&) = delete;

private:
    bool previous_;
};

// Removes every temporary file the file layer is writing at this moment, in
// every thread, and lets no new one be made. Safe to call from a signal
// handler (only async-signal-safe calls), which then ends the program: an
// interrupted conversion leaves nothing behind, and the file it would have
// replaced stays as it was.
void RemoveTemporaryFiles() noexcept;

}  // namespace quilvane
