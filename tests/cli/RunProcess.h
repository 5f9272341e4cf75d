// Runs the command line as a separate process and collects what it prints.
#pragma once

#include <functional>
#include <string>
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

}  // namespace quilvane::testing
