// The command line's endings on POSIX: signals.
#include <atomic>
#include <csignal>

#include "ConsoleEndings.h"
#include <quilvane/FileRules.h>

namespace {

// The batch's flag, set by its first interrupt; given before any handler is
// installed.
std::atomic<bool>* gInterrupted = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Ends the program at once, as the signal would have without a handler, but
// without leaving the temporary file of a conversion in progress; the file
// it would have replaced stays as it was. The shell sees the signal in the
// exit status.
extern "C" void EndNow(int signal) {
    quilvane::RemoveTemporaryFiles();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A batch's first interrupt stops it between files; the next ends it now.
extern "C" void OnBatchInterrupt(int signal) {
    if (gInterrupted->exchange(true)) EndNow(signal);
}

}  // namespace

namespace quilvane {

// Every catchable signal that ends the program removes the temporary files
// first.
void InstallEndingHandlers(bool batch, std::atomic<bool>& interrupted) {
    gInterrupted = &interrupted;
#ifdef SIGXFSZ
    // Past the file-size limit (ulimit -f) the write fails with EFBIG and the
    // conversion ends cleanly with "Disk full", instead of the signal killing
    // the program with a partial temporary file.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    std::signal(SIGINT, batch ? OnBatchInterrupt : EndNow);
    std::signal(SIGTERM, EndNow);
#ifdef SIGHUP
    std::signal(SIGHUP, EndNow);
#endif
#ifdef SIGQUIT
    std::signal(SIGQUIT, EndNow);
#endif
}

}  // namespace quilvane
