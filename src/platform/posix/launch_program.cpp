// Starting the downloaded installer: its own process, detached from ours, with
// every parameter as a separate argument so that no value is ever parsed by
// a shell.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/locale/encoding_utf.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace veltrano::platform {

namespace {

std::string toUtf8(const std::u16string& text) { return boost::locale::conv::utf_to_utf<char>(text); }

void writeErrno(int fd) {
    const int code = errno;
    [[maybe_unused]] const ssize_t written = write(fd, &code, sizeof code);
}

}  // namespace

bool launchProgram(const std::u16string& path, const std::vector<std::u16string>& arguments) {
    const std::string file = toUtf8(path);
    if (file.empty()) return false;
    std::vector<std::string> texts{file};
    for (const std::u16string& argument : arguments) texts.push_back(toUtf8(argument));
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // The downloaded file is written without execute permission.
    struct stat status {};
    if (stat(file.c_str(), &status) != 0) return false;
    if ((status.st_mode & S_IXUSR) == 0 && chmod(file.c_str(), (status.st_mode & 07777) | S_IXUSR) != 0) {
        return false;
    }

    // The grandchild reports a failed exec through this pipe; a successful
    // exec closes it, so the parent reads end-of-file.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;

    const pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        setsid();
        const pid_t grandchild = fork();
        if (grandchild != 0) {
            if (grandchild < 0) writeErrno(report[1]);
            _exit(grandchild < 0 ? 1 : 0);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        execv(argv[0], argv.data());
        writeErrno(report[1]);
        _exit(127);
    }
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        return false;
    }
    int childStatus = 0;
    while (waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t got;
    do {
        got = read(report[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    return got == 0;
}

}  // namespace veltrano::platform
