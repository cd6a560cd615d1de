#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/fixtures/temp_dir.h"

// Running programs from a test: the one way to do it.
//
// Every program runs as a guarded child (testsupport/process/child_guard.h):
// its own process group, killed with the test however the test ends, none of
// the test's descriptors, swept with everything it started once it has ended.
// Standard input is /dev/null (the terminal for TerminalProgram).
//
// One exit-code convention everywhere, the shell's: ProgramResult::exitCode
// is the exit status when the program exited and 128 + the signal number when
// a signal ended it (137 after SIGKILL). A program that outlives the time a
// test gives it is killed and reported with timedOut set.
namespace veltrano::test {

class GuardedChild;

// Full path of a program of this build in build/bin, e.g. toolPath("veltrano-tag").
std::string toolPath(const std::string& name);

// This test program itself: a test that must run in a process of its own
// starts it again with --gtest_filter naming that test.
std::string thisTestProgram();

// Everything about a start but the program's path: its arguments (argv[1]
// on) and changes to this process's environment, a name mapped to nothing
// being removed.
struct ProgramOptions {
    std::vector<std::string> arguments = {};
    std::map<std::string, std::optional<std::string>> environment = {};
    // Runs the program as another user number (ChildStart::user); needs root.
    std::optional<uint32_t> user = std::nullopt;
};

// How a program ended and what it wrote.
struct ProgramResult {
    // The exit status, or 128 + the signal number that ended the program.
    int exitCode = -1;
    // The program outlived the time it was given and was killed.
    bool timedOut = false;
    std::string out;  // standard output (for TerminalProgram: the terminal's output)
    std::string err;  // standard error
};

// No time of its own: the test's time limit (the hang watchdog of the test
// main) ends a program that hangs, with a report of its output.
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::hours(24);

// Runs a program to its end, collecting both outputs; killed after `timeout`.
ProgramResult runProgram(const std::string& program, const ProgramOptions& options = {},
                         std::chrono::milliseconds timeout = kNoTimeout);

// A program left running while the test goes on, such as a server or an
// installer the test interrupts. Both outputs go to files, so a program that
// writes much never blocks on them. When the object goes away, the program's
// group is asked to end (SIGTERM), then killed after a grace of ten seconds.
class RunningProgram {
public:
    RunningProgram(const std::string& program, const ProgramOptions& options = {});
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const;
    bool running();
    // The next line of standard output without its line end; nothing when
    // the program ended without writing one or none came in time.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // What the program has written so far.
    std::string out() const;
    std::string err() const;
    // Sends a signal to the program alone.
    void signal(int signal);
    // Waits up to `timeout` for the end, then kills whatever is left in the
    // program's group. Once the program has ended, later calls return the
    // same result.
    ProgramResult wait(std::chrono::milliseconds timeout);
    // Kills the program and its group now: wait(0).
    ProgramResult kill();

private:
    TempDir folder_;  // standard output and error
    std::unique_ptr<GuardedChild> child_;
    int outFd_ = -1;  // standard output as far as readLine has read it
    std::string pending_;
    std::optional<ProgramResult> result_;
};

// A program on a pseudo-terminal, as a user runs it in a terminal window:
// standard input, output and error are the terminal, its controlling
// terminal. When the object goes away, the program's group is killed.
class TerminalProgram {
public:
    TerminalProgram(const std::string& program, const ProgramOptions& options = {});
    ~TerminalProgram();
    TerminalProgram(const TerminalProgram&) = delete;
    TerminalProgram& operator=(const TerminalProgram&) = delete;

    pid_t pid() const;
    // Reads output until it contains `text` (searched from `from` on) or the
    // time runs out.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0);
    // Types on the terminal's keyboard ("\x03" is Ctrl-C).
    void type(const std::string& keys);
    // Waits up to `timeout` for the end (then kills the group); `out` holds
    // everything the terminal showed.
    ProgramResult wait(std::chrono::milliseconds timeout);
    const std::string& output() const { return output_; }

private:
    void readAvailable(int timeoutMs);

    int master_ = -1;
    std::unique_ptr<GuardedChild> child_;
    std::mutex outputMutex_;  // output_ is also read for a hang report
    std::string output_;
};

}  // namespace veltrano::test
