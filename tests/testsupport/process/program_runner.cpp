/*
 * Runs programs for tests as guarded children, in two forms: with standard output and error sent
 * to files in a temporary folder, or with all three standard streams on a pseudo-terminal. Both
 * build the argument list and environment the same way, hand descriptors to a GuardedChild, then
 * close their own copies. File output is read back once, after the end; terminal output is
 * gathered into output_ while the caller waits. Each child also carries a report callback that
 * shows its output so far.
 */
#include "testsupport/process/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "testsupport/process/child_guard.h"
#include "testsupport/fixtures/temp_dir.h"

extern char** environ;

namespace veltrano::test {

namespace {

// Inherited entries named in the options are dropped first and the options' values appended after,
// so no overridden name appears twice. With A=0, B=2 and C=3 inherited, and options of A mapped to
// 1 and B to nothing, the result is C=3, A=1.
std::vector<std::string> childEnvironment(const ChildOptions& options) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (!options.environment.contains(name)) result.push_back(text);
    }
    for (const auto& [name, value] : options.environment) {
        if (value) result.push_back(name + "=" + *value);
    }
    return result;
}

// An exit with code 7 gives 7; an end by a signal gives -1, the same value the wait methods use
// for a time-out.
int exitStatusOf(const ChildEnd& end) { return end.exited ? end.code : -1; }

}  // namespace

ChildResult runChild(const std::string& program, const ChildOptions& options, std::chrono::milliseconds timeout) {
    BackgroundChild child(program, options);
    return child.wait(timeout);
}

BackgroundChild::BackgroundChild(const std::string& program, const ChildOptions& options) {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrano-child-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    const std::string outPath = folder_ + "/out";
    const std::string errPath = folder_ + "/err";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The destructor does not run when a constructor throws, so descriptors and folder are
    // released here. The check for failed opens sits inside the try for the same reason.
    try {
        if (out < 0 || err < 0) throw std::runtime_error("cannot create the output files in " + folder_);
        child_ = std::make_unique<GuardedChild>(
            ChildStart{.argv = argv, .environment = childEnvironment(options), .output = out, .errors = err});
    } catch (...) {
        for (int fd : {out, err}) {
            if (fd >= 0) close(fd);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw;
    }
    close(out);
    close(err);
    // The paths are captured by value because the locals are gone by the time a report is made.
    child_->setReport([outPath, errPath] {
        return "stdout:\n" + readFileTail(outPath, 16 * 1024) + "\nstderr:\n" +
               readFileTail(errPath, 16 * 1024);
    });
}

BackgroundChild::~BackgroundChild() {
    // The child goes before its folder, since its output files and the report's paths lie in
    // there.
    child_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

pid_t BackgroundChild::pid() const { return child_->pid(); }

ChildResult BackgroundChild::wait(std::chrono::milliseconds timeout) {
    ChildResult result;
    const std::optional<ChildEnd> end = child_->wait(timeout);
    result.timedOut = !end;
    // end() is called on both paths, ended or timed out, before the output files are read.
    child_->end();
    result.exitStatus = end ? exitStatusOf(*end) : -1;
    result.out = readFile(folder_ + "/out");
    result.err = readFile(folder_ + "/err");
    return result;
}

PtyChild::PtyChild(const std::string& program, const ChildOptions& options) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    int terminal = -1;
    if (openpty(&master_, &terminal, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    try {
        child_ = std::make_unique<GuardedChild>(ChildStart{.argv = argv,
                                                           .environment = childEnvironment(options),
                                                           .input = terminal,
                                                           .output = terminal,
                                                           .errors = terminal,
                                                           .controllingTerminal = true});
    } catch (...) {
        close(terminal);
        close(master_);
        throw;
    }
    // With the parent's copy closed, only the child's side keeps the terminal open.
    close(terminal);
    // readAvailable reads until nothing is left; on a blocking descriptor its last read would
    // hang.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    child_->setReport([this] {
        std::lock_guard lock(outputMutex_);
        return "terminal:\n" + output_;
    });
}

PtyChild::~PtyChild() {
    // Reset by hand because members are destroyed in reverse order: output_ and its mutex would
    // otherwise go before the child whose report uses them.
    child_.reset();
    close(master_);
}

pid_t PtyChild::pid() const { return child_->pid(); }

void PtyChild::readAvailable(int timeoutMs) {
    pollfd fd{master_, POLLIN, 0};
    // A time-out or a poll error leaves output_ as it is.
    if (poll(&fd, 1, timeoutMs) <= 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) return;
        std::lock_guard lock(outputMutex_);
        output_.append(buffer, static_cast<size_t>(got));
    }
}

bool PtyChild::waitForOutput(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The whole output from `from` on is searched again each round, so a text split over two reads
    // is found. The search comes before the deadline check: text already there succeeds even with
    // a zero timeout.
    while (output_.find(text, std::min(from, output_.size())) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        readAvailable(20);
    }
    return true;
}

void PtyChild::type(const std::string& keys) {
    [[maybe_unused]] const ssize_t written = write(master_, keys.data(), keys.size());
}

int PtyChild::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Reading while waiting matters: a terminal buffers little, and a program that writes much
        // would block and never end.
        readAvailable(10);
        if (const std::optional<ChildEnd> end = child_->poll()) {
            // Picks up what the program wrote between the last read and its end.
            readAvailable(0);
            child_->end();
            return exitStatusOf(*end);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            child_->end();
            return -1;
        }
    }
}

}  // namespace veltrano::test
