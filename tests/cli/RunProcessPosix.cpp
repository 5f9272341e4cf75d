/*
 * Starts a child by fork and execve and returns its exit status, ending signal and both output
 * streams. Standard output goes to an unnamed temporary file, as does standard error unless a
 * pseudo-terminal is asked for, so the child cannot block on a full pipe while the caller's
 * WhileRunning callback runs. Exited and SignalPending let that callback watch the child without
 * reaping it, which RunProcess does afterwards.
 */
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "RunProcess.h"

extern char** environ;

namespace quilvane::testing {
namespace {

// The whole contents of the descriptor, read until it ends (or, for a
// pseudo-terminal, until the other side is closed).
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return text;  // end of file, or EIO once a terminal's other side closes
    }
}

// The child wrote through a duplicate of this descriptor and so moved the shared offset to the
// end; without the rewind nothing would be read.
std::string ReadTemporary(std::FILE* file) {
    std::rewind(file);
    return ReadAll(::fileno(file));
}

// The test's environment without locale settings, with `locale` instead.
std::vector<std::string> Environment(const ProcessOptions& options) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        // The bare LANG prefix also drops LANGUAGE.
        if (variable.rfind("LC_", 0) == 0 || variable.rfind("LANG", 0) == 0 || variable.rfind("LOCPATH=", 0) == 0)
            continue;
        variables.push_back(variable);
    }
    for (const auto& [name, value] : options.Locale) variables.push_back(name + "=" + value);
    return variables;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
    std::vector<std::string> environment = Environment(options);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // These pointers reach into the strings of `environment`, which must stay unchanged until the
    // fork.
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    std::FILE* output = std::tmpfile();
    std::FILE* errors = std::tmpfile();
    int terminal = -1, terminalSide = -1;
    if (!output || !errors) throw std::runtime_error("no temporary file for the output");
    if (options.ErrorToTerminal && ::openpty(&terminal, &terminalSide, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("no pseudo-terminal");

    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int empty = ::open("/dev/null", O_RDONLY);
        ::dup2(empty, 0);
        ::dup2(::fileno(output), 1);
        ::dup2(options.ErrorToTerminal ? terminalSide : ::fileno(errors), 2);
        if (terminal >= 0) ::close(terminal);
        // Changing folder comes before execve, so a relative `program` is looked up from
        // WorkingFolder. Failure of either shows as exit status 127.
        if (!options.WorkingFolder.empty() && ::chdir(options.WorkingFolder.c_str()) != 0) ::_exit(127);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ProcessResult result;
    if (options.WhileRunning) options.WhileRunning(child);
    // While the parent holds this side open, reading the terminal would never end, even after the
    // child is gone.
    if (terminalSide >= 0) ::close(terminalSide);
    if (terminal >= 0) {
        // Read while it runs: a terminal holds only a few kilobytes.
        result.Errors = ReadAll(terminal);
        ::close(terminal);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGTERM gives ExitStatus -1 and Signal 15; one that returns 1 gives 1 and
    // 0.
    result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.Output = ReadTemporary(output);
    if (!options.ErrorToTerminal) result.Errors = ReadTemporary(errors);
    std::fclose(output);
    std::fclose(errors);
    return result;
}

bool Exited(int pid) {
    // Zeroed because si_pid stays 0 while the child still runs; WNOWAIT leaves the status for
    // RunProcess's waitpid.
    siginfo_t exited{};
    ::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOHANG | WNOWAIT);
    return exited.si_pid != 0;
}

bool SignalPending(int pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Signal n is bit n - 1 of the hexadecimal mask: a pending SIGINT (2) gives 2, and 2 >> 1 is
    // 1.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
            if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) return true;
    return false;
}

}  // namespace quilvane::testing
