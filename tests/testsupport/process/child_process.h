#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/process/child_guard.h"

namespace veltrano::test {

// Full path of a built program in build/bin, e.g. toolPath("veltrano-tag").
std::string toolPath(const std::string& name);

struct ProcessResult {
    int exitCode = -1;  // 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

// Runs a program (argv[0] is its path; no shell) as a guarded child
// (testsupport/process/child_guard.h) with standard input from /dev/null, collects
// both outputs and waits for its end.
ProcessResult runProcess(const std::vector<std::string>& argv);

// A program left running in the background as a guarded child, its standard
// output on a pipe and its standard error going to a file. Its process group
// is terminated (SIGTERM, then SIGKILL after a grace period) and the program
// reaped when the object goes away.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& stderrPath);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const;
    // The next line of standard output without its line end; nothing when the
    // output ends or nothing comes in time.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Whether the process still runs.
    bool running();
    // Sends the signal and waits up to `timeout` for the end; the exit code as
    // in ProcessResult, or nothing when it did not end in time.
    std::optional<int> stop(int signal, std::chrono::milliseconds timeout);

private:
    std::unique_ptr<GuardedChild> child_;
    int outFd_ = -1;
    std::string pending_;
};

}  // namespace veltrano::test
