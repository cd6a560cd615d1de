#include "testsupport/process/child_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace veltrano::test {

namespace {

constexpr char kMarkName[] = "VELTRANO_TEST_GUARD";
// How long ending a group and its marked descendants may take at most.
constexpr auto kSweepLimit = std::chrono::seconds(10);

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<GuardedChild*>& registry() {
    static std::vector<GuardedChild*> children;
    return children;
}

std::string newMark() {
    static std::atomic<unsigned> counter{0};
    return std::string(kMarkName) + "=" + std::to_string(getpid()) + "." + std::to_string(++counter);
}

// Reads at most `limit` bytes of a file under /proc; empty when it is gone.
std::string readProcFile(const std::string& path, size_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[8192];
    while (text.size() < limit) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

// Marks of children that have ended whose descendants have not been swept yet.
std::vector<std::string>& endedMarks() {
    static std::vector<std::string> marks;
    return marks;
}

// Sends SIGKILL to every other process that `matches` picks by its /proc
// folder, again until none is left (or the sweep limit has passed). Matches
// must not pick processes that have ended and wait to be reaped.
template <typename Matches>
void killUntilGone(Matches matches) {
    const std::string self = std::to_string(getpid());
    const auto deadline = std::chrono::steady_clock::now() + kSweepLimit;
    for (;;) {
        int found = 0;
        if (DIR* proc = opendir("/proc")) {
            while (const dirent* item = readdir(proc)) {
                const std::string name = item->d_name;
                if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit) || name == self)
                    continue;
                if (!matches("/proc/" + name)) continue;
                kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
                ++found;
            }
            closedir(proc);
        }
        if (found == 0 || std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Every process whose environment holds one of `marks`. One that has ended
// shows an empty environment.
void killMarked(const std::vector<std::string>& marks) {
    if (marks.empty()) return;
    std::vector<std::string> entries;
    for (const std::string& mark : marks) entries.push_back(std::string(1, '\0') + mark + '\0');
    killUntilGone([&](const std::string& folder) {
        const std::string environment = '\0' + readProcFile(folder + "/environ", 1 << 20);
        return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
            return environment.find(entry) != std::string::npos;
        });
    });
}

// Every running process of the group.
void killGroupUntilGone(pid_t group) {
    killUntilGone([group](const std::string& folder) {
        // "pid (name) state ppid pgrp ..."; the name may hold anything.
        const std::string stat = readProcFile(folder + "/stat", 4096);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) return false;
        char state = 0;
        long parent = 0, processGroup = 0;
        return std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &processGroup) == 3 &&
               state != 'Z' && processGroup == group;
    });
}

// The group first (the child may not have made it yet), then the child.
void killGroup(pid_t pid, int signal) {
    kill(-pid, signal);
    kill(pid, signal);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void becomeChild(pid_t parent, const ChildStart& start, int nullFd, char** argv, char** envp) {
    // Another user first: a change of user clears the death signal.
    if (start.user && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(*start.user)) != 0 ||
                       setuid(*start.user) != 0)) {
        _exit(124);
    }
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    setsid();
    // Out of the way of the targets 0..3 first, then into place.
    const int sources[4] = {start.input >= 0 ? start.input : nullFd,
                            start.output >= 0 ? start.output : nullFd,
                            start.errors >= 0 ? start.errors : nullFd, start.passOn};
    int moved[4];
    for (int i = 0; i < 4; ++i) moved[i] = sources[i] >= 0 ? fcntl(sources[i], F_DUPFD, 10) : -1;
    for (int i = 0; i < 4; ++i) {
        if (moved[i] >= 0 && dup2(moved[i], i) < 0) _exit(126);
    }
    close_range(start.passOn >= 0 ? 4 : 3, ~0U, 0);
    if (start.controllingTerminal && ioctl(0, TIOCSCTTY, 0) != 0) _exit(126);
    // Default dispositions and an empty mask, whatever the test runner set.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, envp);
    _exit(127);
}

}  // namespace

GuardedChild::GuardedChild(const ChildStart& start) : mark_(newMark()), program_(start.argv.at(0)) {
    std::vector<std::string> argv = start.argv;
    std::vector<std::string> environment;
    if (start.environment) {
        environment = *start.environment;
    } else {
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    }
    // A test program that runs tests of its own gives its children its own mark.
    const std::string markPrefix = std::string(kMarkName) + "=";
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(markPrefix); });
    environment.push_back(mark_);
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(environment);

    const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd < 0) throw std::runtime_error("cannot open /dev/null");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) becomeChild(parent, start, nullFd, argvPointers.data(), envPointers.data());
    const int forkError = errno;
    close(nullFd);
    if (pid_ < 0) throw std::runtime_error("cannot start " + program_ + ": " + std::strerror(forkError));
    // The pid stays ours until it is reaped, so the descriptor names this child.
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    std::lock_guard lock(registryMutex());
    registry().push_back(this);
}

GuardedChild::~GuardedChild() {
    {
        std::lock_guard lock(registryMutex());
        std::erase(registry(), this);
    }
    end();
    if (pidFd_ >= 0) close(pidFd_);
}

std::optional<ChildEnd> GuardedChild::poll() {
    if (end_ || reaped_) return end_;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
        end_ = ChildEnd{info.si_code == CLD_EXITED, info.si_status};
    }
    return end_;
}

std::optional<ChildEnd> GuardedChild::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!poll()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (pidFd_ >= 0) {
            pollfd p{pidFd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    return end_;
}

void GuardedChild::signal(int signal) {
    if (!reaped_) kill(pid_, signal);
}

void GuardedChild::end(int signal, std::chrono::milliseconds grace) {
    if (reaped_) return;
    if (!poll() && signal != SIGKILL) {
        killGroup(pid_, signal);
        wait(grace);
    }
    // Also when the child has ended: what it left in its group goes too. Its
    // zombie keeps the group's number from being reused meanwhile.
    killGroup(pid_, SIGKILL);
    killGroupUntilGone(pid_);
    // The hang watchdog must not signal the group once its number is free.
    std::lock_guard lock(registryMutex());
    endedMarks().push_back(mark_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (!end_) end_ = ChildEnd{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)};
    reaped_ = true;
}

void GuardedChild::setReport(std::function<std::string()> report) {
    std::lock_guard lock(registryMutex());
    report_ = std::move(report);
}

void sweepEndedChildren() {
    std::vector<std::string> marks;
    {
        std::lock_guard lock(registryMutex());
        marks.swap(endedMarks());
    }
    killMarked(marks);
}

void endLeftoversOfEndedTestPrograms() {
    const std::string prefix = std::string(1, '\0') + kMarkName + "=";
    killUntilGone([&](const std::string& folder) {
        const std::string environment = '\0' + readProcFile(folder + "/environ", 1 << 20);
        const size_t at = environment.find(prefix);
        if (at == std::string::npos) return false;
        const long owner = std::atol(environment.c_str() + at + prefix.size());
        return owner > 0 && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH;
    });
}

void reportAndKillGuardedChildren(std::string& report) {
    std::lock_guard lock(registryMutex());
    std::vector<std::string> marks;
    marks.swap(endedMarks());
    for (GuardedChild* child : registry()) {
        if (child->reaped_) continue;
        report += "--- " + child->program_ + " (pid " + std::to_string(child->pid_) + ")\n";
        if (child->report_) report += child->report_();
        if (!report.empty() && report.back() != '\n') report += '\n';
        killGroup(child->pid_, SIGKILL);
        marks.push_back(child->mark_);
    }
    killMarked(marks);
}

}  // namespace veltrano::test
