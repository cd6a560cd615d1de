/*
 * Starts programs under a GuardedChild and brings their output back to the test. A program is
 * either run to its end with both outputs collected, or left in the background with its standard
 * output read line by line. Output travels through pipes whose write ends this process closes
 * right after the start, because a reader sees end of file only when no write end remains open.
 * Each child also gets a report callback, which the hang watchdog may call from its own thread.
 */
#include "testsupport/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "testsupport/fixtures/temp_dir.h"

namespace veltrano::test {

std::string toolPath(const std::string& name) { return std::string(VELTRANO_BINARY_DIR) + "/bin/" + name; }

ProcessResult runProcess(const std::vector<std::string>& argv) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    std::optional<GuardedChild> child;
    try {
        child.emplace(ChildStart{.argv = argv, .output = outPipe[1], .errors = errPipe[1]});
    } catch (...) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        throw;
    }
    close(outPipe[1]);
    close(errPipe[1]);

    // What has arrived so far, also for a hang report from another thread.
    struct Collected {
        std::mutex mutex;
        std::string out, err;
    };
    // The report callback shares ownership: child is declared earlier and so destroyed later than
    // this local, and its guard may still hold the callback then.
    auto collected = std::make_shared<Collected>();
    child->setReport([collected] {
        std::lock_guard lock(collected->mutex);
        return "stdout:\n" + collected->out + "\nstderr:\n" + collected->err;
    });
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string Collected::*sinks[2] = {&Collected::out, &Collected::err};
    int open = 2;
    char buffer[65536];
    // Both pipes are drained together, since a program blocked on a full error pipe would never
    // close its standard output. There is no time limit here; a hang ends when the watchdog kills
    // the child and the pipes close.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup can arrive without POLLIN, so any event leads to a read, which then returns
            // 0 and retires the pipe. poll() skips entries whose descriptor is -1.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                std::lock_guard lock(collected->mutex);
                ((*collected).*sinks[i]).append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    // Both outputs closed: the end is near. The hang watchdog covers a
    // program that lives on regardless.
    child->wait(std::chrono::hours(24));
    // Ends what is left of the group and reaps the child, so the poll() below has a value to
    // dereference.
    child->end();
    ProcessResult result;
    result.exitCode = child->poll()->shellCode();
    std::lock_guard lock(collected->mutex);
    result.out = std::move(collected->out);
    result.err = std::move(collected->err);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& stderrPath) {
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int errFd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    try {
        // Thrown inside the try so that the handler closes the pipe for this failure too.
        if (errFd < 0) throw std::runtime_error("cannot create " + stderrPath);
        child_ =
            std::make_unique<GuardedChild>(ChildStart{.argv = argv, .output = outPipe[1], .errors = errFd});
    } catch (...) {
        close(outPipe[0]);
        close(outPipe[1]);
        if (errFd >= 0) close(errFd);
        throw;
    }
    close(outPipe[1]);
    close(errFd);
    outFd_ = outPipe[0];
    child_->setReport([stderrPath] { return "stderr:\n" + readFileTail(stderrPath, 16 * 1024); });
}

BackgroundProcess::~BackgroundProcess() {
    // The read end stays open until the child has ended, so output written during its shutdown
    // does not hit a closed pipe.
    child_->end(SIGTERM, std::chrono::seconds(10));
    if (outFd_ >= 0) close(outFd_);
}

pid_t BackgroundProcess::pid() const { return child_->pid(); }

// Bytes read past a newline wait in pending_ for the next call: "a\r\nb" yields "a" and keeps "b".
// A line already buffered is returned even with a zero timeout, because the search comes before
// the deadline check. Text without a newline is kept, not returned.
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

bool BackgroundProcess::running() { return !child_->poll(); }

// A program that ends on SIGTERM (15) without handling it gives 143. After a timeout it keeps
// running, and stop() can be called again, for instance with a stronger signal; otherwise the
// destructor ends it.
std::optional<int> BackgroundProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (!child_->poll()) child_->signal(signal);
    const std::optional<ChildEnd> end = child_->wait(timeout);
    if (!end) return std::nullopt;
    return end->shellCode();
}

}  // namespace veltrano::test
