/*
 * Runs programs for tests in two ways: with their outputs going to files, or on a pseudo-terminal
 * as if a user sat there. Both build the command line and environment with the same helpers, hold
 * the program in a GuardedChild and sum up its end in a ProgramResult. Files need no draining, so
 * a program never stalls because the test is not reading. Terminal output moves into output_ only
 * while waitForOutput() or wait() runs, so a test must keep calling these for a program that
 * prints much.
 */
#include "testsupport/process/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "testsupport/process/child_guard.h"

extern char** environ;

namespace veltrano::test {

namespace {

constexpr size_t kReportTail = 16 * 1024;
// How long a program left running gets to end on SIGTERM.
constexpr auto kEndGrace = std::chrono::seconds(10);

// This process's environment with the options' changes; nothing when there
// are none (the child then inherits it as it is).
std::optional<std::vector<std::string>> childEnvironment(const ProgramOptions& options) {
    if (options.environment.empty()) return std::nullopt;
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // Variables named in the options are dropped here and added below, so no name appears
        // twice. An option without a value just removes the variable: with HOME=/a and TMP=/t
        // inherited, HOME set to /b and TMP set to nothing, the child gets HOME=/b and no TMP.
        if (!options.environment.contains(name)) result.push_back(text);
    }
    for (const auto& [name, value] : options.environment) {
        if (value) result.push_back(name + "=" + *value);
    }
    return result;
}

// The command line; throws, saying why, when `program` is no executable file.
std::vector<std::string> argvOf(const std::string& program, const ProgramOptions& options) {
    if (access(program.c_str(), X_OK) != 0) {
        std::string message = "cannot start " + program + ": no executable file there";
        if (program.starts_with(VELTRANO_BINARY_DIR "/")) {
            message +=
                " (a program of this build is built with the end-to-end tests that tests/CMakeLists.txt "
                "lists for it)";
        }
        throw std::runtime_error(message);
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    return argv;
}

}  // namespace

std::string toolPath(const std::string& name) { return std::string(VELTRANO_BINARY_DIR) + "/bin/" + name; }

// The link names the running executable whatever the working directory or argv[0].
std::string thisTestProgram() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

ProgramResult runProgram(const std::string& program, const ProgramOptions& options,
                         std::chrono::milliseconds timeout) {
    RunningProgram running(program, options);
    return running.wait(timeout);
}

// ------------------------------------------------------------ RunningProgram

RunningProgram::RunningProgram(const std::string& program, const ProgramOptions& options) {
    const std::filesystem::path outPath = folder_ / "out";
    const std::filesystem::path errPath = folder_ / "err";
    // The child writes through these inherited descriptors, so mode 0600 does not hinder a program
    // that runs as options.user.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    try {
        if (out < 0 || err < 0)
            throw std::runtime_error("cannot create the output files in " + folder_.path().string());
        // argvOf() may throw as well; inside the try, that also closes both files.
        child_ = std::make_unique<GuardedChild>(ChildStart{.argv = argvOf(program, options),
                                                           .environment = childEnvironment(options),
                                                           .output = out,
                                                           .errors = err,
                                                           .user = options.user});
    } catch (...) {
        for (int fd : {out, err}) {
            if (fd >= 0) close(fd);
        }
        throw;
    }
    close(out);
    close(err);
    // A separate open gives readLine() a file offset of its own, starting at 0 and unaffected by
    // the child's writes.
    outFd_ = open(outPath.c_str(), O_RDONLY | O_CLOEXEC);
    child_->setReport([outPath, errPath] {
        return "stdout:\n" + readFileTail(outPath, kReportTail) + "\nstderr:\n" +
               readFileTail(errPath, kReportTail);
    });
}

RunningProgram::~RunningProgram() {
    child_->end(SIGTERM, kEndGrace);
    // Dropped in the body, the guard and its report callback are gone before folder_ is destroyed,
    // whatever the order of the members.
    child_.reset();
    if (outFd_ >= 0) close(outFd_);
}

pid_t RunningProgram::pid() const { return child_->pid(); }

bool RunningProgram::running() { return !child_->poll(); }

// At the current end of a regular file read() returns 0 at once, whether or not more will come,
// and poll() cannot wait for growth. The loop therefore sleeps 10 ms and tries again until the
// program has ended or time is up. Even a zero timeout makes one attempt to read. Text after the
// last newline stays in pending_ and is not returned.
std::optional<std::string> RunningProgram::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Whether the program had ended before this read: then the read
        // sees everything it wrote.
        const bool ended = !running();
        char buffer[4096];
        const ssize_t got = outFd_ >= 0 ? read(outFd_, buffer, sizeof buffer) : 0;
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) {
            pending_.append(buffer, static_cast<size_t>(got));
            continue;
        }
        // Asking only now whether the program had ended would lose a line written between the read
        // and the question.
        if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string RunningProgram::out() const { return readFile(folder_ / "out"); }

std::string RunningProgram::err() const { return readFile(folder_ / "err"); }

void RunningProgram::signal(int signal) { child_->signal(signal); }

// The first call settles the exit code and timedOut; later calls ignore their timeout and return
// the same two, with the output files read afresh.
ProgramResult RunningProgram::wait(std::chrono::milliseconds timeout) {
    if (!result_) {
        const std::optional<ChildEnd> end = child_->wait(timeout);
        // Kills the group at once, including helpers that outlived a program which ended by
        // itself. A program still running here dies of SIGKILL and reports 128 + 9 = 137 along
        // with timedOut.
        child_->end();
        ProgramResult result;
        result.timedOut = !end;
        result.exitCode = child_->poll()->shellCode();
        result_ = std::move(result);
    }
    ProgramResult result = *result_;
    result.out = out();
    result.err = err();
    return result;
}

// A program that still runs is thus reported as timed out; one whose result is already settled
// keeps it.
ProgramResult RunningProgram::kill() { return wait(std::chrono::milliseconds(0)); }

// ----------------------------------------------------------- TerminalProgram

TerminalProgram::TerminalProgram(const std::string& program, const ProgramOptions& options) {
    int terminal = -1;
    if (openpty(&master_, &terminal, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // openpty() takes no flags, so close-on-exec has to be set in a second step.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    try {
        child_ = std::make_unique<GuardedChild>(ChildStart{.argv = argvOf(program, options),
                                                           .environment = childEnvironment(options),
                                                           .input = terminal,
                                                           .output = terminal,
                                                           .errors = terminal,
                                                           .controllingTerminal = true,
                                                           .user = options.user});
    } catch (...) {
        close(terminal);
        close(master_);
        throw;
    }
    // With this copy gone, the terminal side closes when the child's side lets go of it, and reads
    // on the master then fail instead of waiting for more.
    close(terminal);
    // readAvailable() reads until nothing is left; on a blocking descriptor its last read would
    // hang.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    child_->setReport([this] {
        std::lock_guard lock(outputMutex_);
        return "terminal:\n" + output_;
    });
}

TerminalProgram::~TerminalProgram() {
    // The report callback uses this object, so the guard goes first, while output_ and its mutex
    // still exist.
    child_.reset();
    close(master_);
}

pid_t TerminalProgram::pid() const { return child_->pid(); }

// The timeout covers just the wait for the first bytes; after that everything at hand is taken.
// The lock is for the report callback on the watchdog's thread. waitForOutput() and wait() look at
// output_ without it, so these methods must be called from one thread.
void TerminalProgram::readAvailable(int timeoutMs) {
    pollfd fd{master_, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) <= 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) return;
        std::lock_guard lock(outputMutex_);
        output_.append(buffer, static_cast<size_t>(got));
    }
}

// Searches the collected output, not just the newest piece, so "ready" is found when it arrives as
// "rea" and "dy". Text already there counts at once; to wait for a second occurrence, pass a
// `from` beyond the first.
bool TerminalProgram::waitForOutput(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text, std::min(from, output_.size())) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        readAvailable(20);
    }
    return true;
}

// The terminal treats this as keyboard input: in its default mode a line reaches the program after
// "\n", "\x03" raises SIGINT, and echo makes the typed text show up in the output too.
void TerminalProgram::type(const std::string& keys) {
    [[maybe_unused]] const ssize_t written = write(master_, keys.data(), keys.size());
}

ProgramResult TerminalProgram::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ProgramResult result;
    for (;;) {
        // Reading has to go on during the wait, since a program blocked on a full terminal buffer
        // would never end.
        readAvailable(10);
        if (child_->poll()) break;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            break;
        }
    }
    // Picks up what the program wrote between the last read and its end.
    readAvailable(0);
    child_->end();
    result.exitCode = child_->poll()->shellCode();
    result.out = output_;
    return result;
}

}  // namespace veltrano::test
