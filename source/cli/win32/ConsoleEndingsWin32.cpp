// The command line's endings on Windows: console control events. The system
// runs the handler on a thread of its own, so it may take locks and wait,
// unlike a POSIX signal handler.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

#include "ConsoleEndings.h"
#include <quilvane/FileRules.h>

namespace {

std::atomic<bool>* gInterrupted = nullptr;
bool gBatch = false;

// Ctrl-C and Ctrl-Break interrupt; closing the console window, logging off
// and shutting down end the program at once (the system allows the handler
// a few seconds for them). Returning FALSE lets the system's own handler end
// the process as it would have without this one, with the status of an
// interrupted program.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT && gBatch && !gInterrupted->exchange(true)) return TRUE;  // stop between files
    quilvane::RemoveTemporaryFiles();
    return FALSE;
}

}  // namespace

namespace quilvane {

void InstallEndingHandlers(bool batch, std::atomic<bool>& interrupted) {
    gInterrupted = &interrupted;
    gBatch = batch;
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace quilvane
