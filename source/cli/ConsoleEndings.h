// How the command line meets being ended from outside (Ctrl-C, a closed
// terminal, a kill): every such ending removes the temporary files of the
// conversions in progress first, so the files they would have replaced stay
// as they were. Each platform has its file: posix/ConsoleEndingsPosix.cpp
// (signals), win32/ConsoleEndingsWin32.cpp (console control events).
#pragma once

#include <atomic>

namespace quilvane {

// Installs the handlers. A batch stops gently on its first interrupt: it
// sets `interrupted`, no new file is started and the files in progress
// finish; the next interrupt ends it at once. A single conversion, which is
// one file in progress, ends at once. `interrupted` must outlive the program.
void InstallEndingHandlers(bool batch, std::atomic<bool>& interrupted);

}  // namespace quilvane
