/*
 * Starts programs with posix_spawn and collects what they print and how they end. spawn() sets up
 * descriptors and signals for both ways of use: runProcess() reads both outputs to their end and
 * then reaps the child, while BackgroundProcess leaves it running, hands out its stdout line by
 * line and sends its stderr to a file. Both close their copy of a pipe's write end after the
 * spawn, because end of file comes only when no writer is left.
 */
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace veltrano::test {

namespace {

// Follows the shell's convention: a child killed by SIGKILL (9) gives 128 + 9 = 137, the same
// number as a plain exit with code 137.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The pointers lead into the strings of argv, which must outlive them unchanged. The null at the
// end is what tells the new program where its arguments stop.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Spawns with stdin from /dev/null, stdout to outFd and stderr to errFd (or
// to errPath when errFd is -1).
pid_t spawn(const std::vector<std::string>& argv, int outFd, int errFd, const std::string& errPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 stays open across exec, while the pipe's own descriptors are
    // close-on-exec and vanish there.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (errFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // A fresh signal mask and default dispositions, whatever the test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    std::vector<char*> pointers = argvPointers(argv);
    // The error comes back as the return value, not in errno. argv[0] is taken as a path, since
    // posix_spawn does not search PATH.
    int error = posix_spawn(&pid, argv.at(0).c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    return pid;
}

}  // namespace

std::string toolPath(const std::string& name) { return std::string(VELTRANO_BINARY_DIR) + "/bin/" + name; }

ProcessResult runProcess(const std::vector<std::string>& argv) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_t pid;
    try {
        pid = spawn(argv, outPipe[1], errPipe[1], "");
    } catch (...) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        throw;
    }
    close(outPipe[1]);
    close(errPipe[1]);

    ProcessResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[65536];
    // Both pipes are drained together. Read one after the other, a child that fills the second
    // pipe would block while the parent still waits on the first, and neither would go on.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll() passes over negative descriptors, so -1 retires this entry while the
                // other pipe is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Descriptors are still open here only when poll() failed and broke off the loop.
    for (pollfd& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    int status = 0;
    // Reaped after the reading, since a child stuck on a full pipe could not exit. A process the
    // child left behind holding its output delays this point too.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = exitCodeOf(status);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& stderrPath) {
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The destructor does not run when a constructor throws, so both pipe ends are closed by hand.
    try {
        pid_ = spawn(argv, outPipe[1], -1, stderrPath);
    } catch (...) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw;
    }
    close(outPipe[1]);
    outFd_ = outPipe[0];
}

BackgroundProcess::~BackgroundProcess() {
    // An empty result means no exit code was obtained in time. Exit code 0 is still a filled
    // optional, so a normal end does not lead on to SIGKILL.
    if (!stop(SIGTERM, std::chrono::seconds(10))) stop(SIGKILL, std::chrono::seconds(10));
    if (outFd_ >= 0) close(outFd_);
}

// Serves buffered lines first, even with a zero timeout or after the pipe has closed. If "a\nb"
// arrives in one read, "a" is returned and "b" waits in pending_ for its newline; text without one
// is not returned at the end of the output. A time-out and a closed pipe both give nothing.
std::optional<std::string> BackgroundProcess::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Recomputed on each round, so output that trickles in without a newline cannot stretch
        // the timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || outFd_ < 0) return std::nullopt;
        pollfd p{outFd_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[4096];
        ssize_t got = read(outFd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            close(outFd_);
            outFd_ = -1;
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

// waitpid() gives 0 while the child runs. Once it returns the pid the child is reaped and the
// number may be reused, so the code is kept and the pid is not waited for again.
bool BackgroundProcess::running() {
    if (exitCode_) return false;
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        exitCode_ = exitCodeOf(status);
        return false;
    }
    return done == 0;
}

std::optional<int> BackgroundProcess::stop(int signal, std::chrono::milliseconds timeout) {
    // Checked before kill(), so that a child already reaped gets no signal under a number that may
    // now belong to another process.
    if (!running()) return exitCode_;
    kill(pid_, signal);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return exitCode_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace veltrano::test
