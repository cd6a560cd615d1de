// Starting the downloaded installer: its own process, detached from ours, with
// every parameter as a separate argument so that no value is ever parsed by
// a shell. What starts is the file that was checked: it is opened once,
// without following a link, judged and read through that descriptor, and
// the descriptor itself is executed, so nothing put at its name meanwhile
// can take its place.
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
#include "support/owned_file.h"

extern char** environ;

namespace veltrano::platform {

namespace {

std::string toUtf8(const std::u16string& text) { return boost::locale::conv::utf_to_utf<char>(text); }

void writeErrno(int fd) {
    const int code = errno;
    [[maybe_unused]] const ssize_t written = write(fd, &code, sizeof code);
}

// Starts the open file `program` detached (a grandchild in a session of its
// own) with `argv`. True when it was started.
bool startDescriptor(int program, std::vector<char*>& argv) {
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
        fexecve(program, argv.data(), environ);
        // A script is read by its interpreter through /proc/self/fd, which
        // needs the descriptor to stay open in the started program.
        if (errno == ENOENT && fcntl(program, F_SETFD, 0) == 0) fexecve(program, argv.data(), environ);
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

}  // namespace

bool launchProgram(const std::u16string& path, const std::vector<std::u16string>& arguments) {
    return launchProgram(path, arguments, [](int64_t, const ReadFileRange&) { return true; });
}

bool launchProgram(const std::u16string& path, const std::vector<std::u16string>& arguments,
                   const LaunchCheck& check) {
    ProgramFile file(path);
    return file.isOpen() && check(file.size(), file.reader()) && file.start(arguments);
}

namespace {

int openName(const std::u16string& path) {
    const std::string file = toUtf8(path);
    if (file.empty()) return -1;
    // Never what a link planted at the name leads to, and no FIFO to wait on.
    return open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

ProgramFile::ProgramFile(const std::u16string& path) : path_(path) { hold(openName(path), false); }

ProgramFile::ProgramFile(const std::u16string& path, OwnedFile held) : path_(path) {
    if (held.isOpen()) {
        hold(held.release(), true);
    } else {
        hold(openName(path), false);
    }
}

void ProgramFile::hold(intptr_t handle, bool heldSinceMade) {
    const int fd = static_cast<int>(handle);
    if (fd < 0) return;
    // Only a regular file of this user's with no other name. A file held
    // since it was made may have lost its name meanwhile: it is still what
    // was written and verified, whatever took the name.
    struct stat status {};
    const bool nameless = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
                          status.st_nlink == 0;
    if (!(ownedFileRefusal(fd).empty() || (heldSinceMade && nameless)) || fstat(fd, &status) != 0) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    handle_ = fd;
    size_ = static_cast<int64_t>(status.st_size);
    mode_ = static_cast<uint32_t>(status.st_mode & 07777);
}

ProgramFile::~ProgramFile() {
    if (handle_ != -1) close(static_cast<int>(handle_));
}

ReadFileRange ProgramFile::reader() const {
    const int fd = static_cast<int>(handle_);
    return [fd](int64_t offset, char* buffer, std::size_t length) {
        if (fd < 0 || offset < 0) return false;
        while (length > 0) {
            const ssize_t got = pread(fd, buffer, length, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            buffer += got;
            offset += got;
            length -= static_cast<std::size_t>(got);
        }
        return true;
    };
}

bool ProgramFile::start(const std::vector<std::u16string>& arguments) {
    if (handle_ == -1) return false;
    const int fd = static_cast<int>(handle_);
    // argv[0] is the path, as a start by name would have it.
    std::vector<std::string> texts{toUtf8(path_)};
    for (const std::u16string& argument : arguments) texts.push_back(toUtf8(argument));
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // A file made elsewhere may lack execute permission.
    const bool started =
        ((mode_ & S_IXUSR) != 0 || fchmod(fd, mode_ | S_IXUSR) == 0) && startDescriptor(fd, argv);
    close(fd);
    handle_ = -1;
    return started;
}

}  // namespace veltrano::platform
