#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrano::test {

// How to start a guarded child.
struct ChildStart {
    std::vector<std::string> argv = {};  // argv[0] is the program's path; no shell
    // "NAME=value" entries; nothing: this process's own environment.
    std::optional<std::vector<std::string>> environment = std::nullopt;
    // Descriptors the child gets as 0, 1 and 2 (-1: /dev/null). The guard does
    // not close them; the caller's copies stay the caller's.
    int input = -1;
    int output = -1;
    int errors = -1;
    // Given to the child as descriptor 3 when not -1 (Xvfb's -displayfd).
    int passOn = -1;
    // `input` is a terminal that becomes the child's controlling terminal.
    bool controllingTerminal = false;
    // Runs the child as this user number (and the group of the same number,
    // with no supplementary groups): another local user, for a test that
    // runs as root. Nothing: this process's own user.
    std::optional<uid_t> user = std::nullopt;
};

// How a child ended.
struct ChildEnd {
    bool exited = false;  // false: killed by a signal
    int code = 0;         // the exit status, or the signal number
    // The exit status, or 128 + the signal number as a shell shows it.
    int shellCode() const { return exited ? code : 128 + code; }
};

// A program a test starts, which ends with the test however the test ends.
//
// The child runs in a session and process group of its own (so the test's
// terminal sends it no Ctrl-C), receives SIGKILL when the test process dies
// (so a crashed test leaves nothing running), inherits none of the test's
// descriptors beyond the ones given (so nothing holds ctest's output pipe
// after the test) and carries a mark in its environment that every descendant
// inherits. Ending the guard ends the group; sweepEndedChildren() then ends
// every process that still carries the mark of an ended child, also those
// that left the group on purpose, like the product installer that the
// installer under test starts detached. The test programs' main sweeps after
// every test, so such a process may outlive its guard until the test ends
// (a test waits for the stand-in's record after the installer has ended).
//
// The death signal follows the thread that started the child: start children
// from a thread that outlives them (the test's own thread).
class GuardedChild {
public:
    explicit GuardedChild(const ChildStart& start);
    ~GuardedChild();
    GuardedChild(const GuardedChild&) = delete;
    GuardedChild& operator=(const GuardedChild&) = delete;

    pid_t pid() const { return pid_; }
    // How the child ended, once it has; never waits. The child stays a
    // zombie until the guard ends, so that its group cannot be reused.
    std::optional<ChildEnd> poll();
    // Waits up to `timeout` for the child's end.
    std::optional<ChildEnd> wait(std::chrono::milliseconds timeout);
    // Sends a signal to the child alone.
    void signal(int signal);
    // Asks the whole group to stop with `signal`, waits up to `grace` for the
    // child, then ends the group with SIGKILL and reaps the child.
    void end(int signal = SIGKILL, std::chrono::milliseconds grace = std::chrono::milliseconds(0));
    // Text that a hang report shows for this child (its output so far).
    void setReport(std::function<std::string()> report);

private:
    friend void reportAndKillGuardedChildren(std::string& report);

    pid_t pid_ = -1;
    int pidFd_ = -1;
    std::string mark_;
    std::string program_;
    std::function<std::string()> report_;
    std::optional<ChildEnd> end_;
    bool reaped_ = false;
};

// Ends every process that carries the mark of a guarded child that has ended.
void sweepEndedChildren();

// Ends every marked process whose test program no longer runs. A test program
// that crashed or was killed (ctest's timeout) took its children along, but
// not what they had started in turn; the next test program clears that away.
void endLeftoversOfEndedTestPrograms();

// For the hang watchdog, from any thread: appends every live guarded child's
// program and report to `report`, then kills each one's group and all marked
// processes. The guards stay valid; their owners reap them as usual.
void reportAndKillGuardedChildren(std::string& report);

}  // namespace veltrano::test
