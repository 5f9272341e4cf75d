// Runs the command line as a separate process and collects what it prints.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quilvane::testing {

struct ProcessOptions {
    std::string WorkingFolder;                                // empty: the test's own
    std::vector<std::pair<std::string, std::string>> Locale;  // LC_ALL, LANG, LOCPATH... replacing the test's own
    bool ErrorToTerminal = false;  // standard error on a pseudo-terminal; it is read into Errors
    std::function<void(int processId)> WhileRunning;  // called once the process started (not with ErrorToTerminal)
};

struct ProcessResult {
    int ExitStatus = -1;  // -1: did not exit normally
    int Signal = 0;       // the signal that ended it, if one did
    std::string Output;   // standard output
    std::string Errors;   // standard error
};

// Runs `program` with `arguments`, standard input empty, and waits for it.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

// Waits up to `seconds` for `done` to hold; returns whether it did.
template <typename Condition>
bool WaitFor(Condition done, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Whether the child process `pid` has ended (without reaping it).
bool Exited(int pid);

// Whether `signal` sent to process `pid` waits to be taken (Linux: the
// SigPnd and ShdPnd masks of /proc/PID/status); false once it cannot be read.
bool SignalPending(int pid, int signal);

}  // namespace quilvane::testing
