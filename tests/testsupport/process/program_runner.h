#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrano::test {

class GuardedChild;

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

// Runs a program as a guarded child (testsupport/process/child_guard.h) with stdin
// from /dev/null and its output collected; killed when it outlives `timeout`.
ChildResult runChild(const std::string& program, const ChildOptions& options, std::chrono::milliseconds timeout);

// The same, started in the background: wait() collects the result. Its
// process group is killed when the object goes away.
class BackgroundChild {
public:
    BackgroundChild(const std::string& program, const ChildOptions& options);
    ~BackgroundChild();
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    pid_t pid() const;
    ChildResult wait(std::chrono::milliseconds timeout);

private:
    std::string folder_;
    std::unique_ptr<GuardedChild> child_;
};

// A program started on a pseudo-terminal, as a user runs it in a terminal
// window: stdin, stdout and stderr are the terminal, its controlling
// terminal. A guarded child, like BackgroundChild.
class PtyChild {
public:
    PtyChild(const std::string& program, const ChildOptions& options);
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    pid_t pid() const;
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
    std::unique_ptr<GuardedChild> child_;
    std::mutex outputMutex_;  // output_ is also read for a hang report
    std::string output_;
};

}  // namespace veltrano::test
