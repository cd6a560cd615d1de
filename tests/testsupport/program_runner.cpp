/*
 * Runs programs for tests with plain fork and exec, collecting output either in files of a
 * temporary folder or through a pseudo-terminal. Arguments and environment are turned into
 * null-terminated pointer arrays before the fork, and the parent then polls waitpid against a
 * deadline. The reaped_ flag is shared by wait and the destructors: once a child has been
 * collected, its pid must not be signalled again.
 */
#include "testsupport/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "testsupport/temp_dir.h"

extern char** environ;

namespace veltrano::test {

namespace {

// Copies this process's environment without the names the options mention, then adds those that
// have a value. A name mapped to nothing is thereby removed, while one mapped to an empty string
// stays, as "NAME=".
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

// The result points into the strings of `texts`, which must outlive it and stay unchanged. The
// closing null is the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// An exit status of 3 gives 3; a child ended by a signal gives -1.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Waits for a child up to the deadline; kills it after that.
int reap(pid_t pid, std::chrono::milliseconds timeout, bool& timedOut) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return decode(status);
        // An interrupted call is simply tried again; another error, such as no such child, gives
        // -1 and leaves timedOut alone.
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            timedOut = true;
            kill(pid, SIGKILL);
            // Waiting without a deadline is fine here, as SIGKILL cannot be caught or ignored; it
            // also keeps the child from staying a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

ChildResult runChild(const std::string& program, const ChildOptions& options, std::chrono::milliseconds timeout) {
    BackgroundChild child(program, options);
    return child.wait(timeout);
}

BackgroundChild::BackgroundChild(const std::string& program, const ChildOptions& options) {
    char pattern[] = "/tmp/veltrano-child-XXXXXX";
    // mkdtemp writes the real name into pattern, which is why that is an array and not a pointer
    // to a literal.
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    const std::string outPath = folder_ + "/out";
    const std::string errPath = folder_ + "/err";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> env = childEnvironment(options);
    // Built before the fork, so the child need not allocate memory between fork and execve.
    // Another thread could have held the allocator's lock at the moment of the fork, and it would
    // never be released in the child.
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(env);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit, unlike exit, skips the exit handlers and stdio buffers copied from the test
        // process, whose output could otherwise appear twice.
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A session of its own: not in the test's terminal, no stray Ctrl-C.
        setsid();
        execve(program.c_str(), argvPointers.data(), envPointers.data());
        // Reached only when execve fails; the caller then sees exit status 127, as from a shell
        // that cannot find a command.
        _exit(127);
    }
}

BackgroundChild::~BackgroundChild() {
    // After a child is reaped the system may give its pid to another process, which this kill
    // would then hit.
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

ChildResult BackgroundChild::wait(std::chrono::milliseconds timeout) {
    ChildResult result;
    result.exitStatus = reap(pid_, timeout, result.timedOut);
    // Set before the files are read, so the destructor leaves the pid alone even if reading
    // throws.
    reaped_ = true;
    result.out = readFile(folder_ + "/out");
    result.err = readFile(folder_ + "/err");
    return result;
}

PtyChild::PtyChild(const std::string& program, const ChildOptions& options) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> env = childEnvironment(options);
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(env);
    // forkpty gives the child a session of its own with the new terminal as its standard streams
    // and controlling terminal; only the parent gets master_.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
        execve(program.c_str(), argvPointers.data(), envPointers.data());
        _exit(127);
    }
    // Lets readAvailable drain the terminal until a read finds nothing, instead of blocking there.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyChild::~PtyChild() {
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(master_);
}

void PtyChild::readAvailable(int timeoutMs) {
    pollfd fd{master_, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) <= 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) return;
        output_.append(buffer, static_cast<size_t>(got));
    }
}

bool PtyChild::waitForOutput(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each round searches all output from `from` on, so text arriving in two pieces is still
    // found. With `from` 100 and 40 bytes of output, the search starts at 40; once there are 120
    // bytes it starts at 100.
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
    int status = 0;
    for (;;) {
        // Waits up to 10 ms for output, which also paces the loop. Without reading, a program that
        // fills the terminal's buffer would block and never exit.
        readAvailable(10);
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            // Output written just before the exit may still be in the terminal, so it is fetched
            // before returning.
            readAvailable(0);
            return decode(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            reaped_ = true;
            return -1;
        }
    }
}

}  // namespace veltrano::test
