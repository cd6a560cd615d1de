#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrano::test {

// How to start a program: arguments after argv[0], and changes to this
// process's environment (a variable mapped to nothing is removed).
struct ChildOptions {
    std::vector<std::string> arguments;
    std::map<std::string, std::optional<std::string>> environment;
};

struct ChildResult {
    int exitStatus = -1;  // -1 when it did not exit normally
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a program with stdin from /dev/null and its output collected; killed
// when it outlives `timeout`.
ChildResult runChild(const std::string& program, const ChildOptions& options, std::chrono::milliseconds timeout);

// The same, started in the background: wait() collects the result. Killed
// when the object goes away while it still runs.
class BackgroundChild {
public:
    BackgroundChild(const std::string& program, const ChildOptions& options);
    ~BackgroundChild();
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    pid_t pid() const { return pid_; }
    ChildResult wait(std::chrono::milliseconds timeout);

private:
    std::string folder_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A program started on a pseudo-terminal, as a user runs it in a terminal
// window: stdin, stdout and stderr are the terminal. Killed when the object
// goes away while it still runs.
class PtyChild {
public:
    PtyChild(const std::string& program, const ChildOptions& options);
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    pid_t pid() const { return pid_; }
    // Reads output until it contains `text` (searched from `from` on) or the
    // time runs out.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0);
    // Types on the terminal's keyboard ("\x03" is Ctrl-C).
    void type(const std::string& keys);
    // Waits for the exit; -1 on time-out (the program is then killed) or an
    // abnormal end.
    int wait(std::chrono::milliseconds timeout);
    const std::string& output() const { return output_; }

private:
    void readAvailable(int timeoutMs);

    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string output_;
};

}  // namespace veltrano::test
