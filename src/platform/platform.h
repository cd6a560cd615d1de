#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace veltrano {
class OwnedFile;
}

// The operating-system services the core needs. One implementation per
// platform (posix/, win32/).
namespace veltrano::platform {

// Full path of the running executable; empty when it cannot be had.
std::u16string ownExecutablePath();

// The user's temporary folder, ending with a path separator. Throws
// std::runtime_error when there is none.
std::u16string tempFolder();

// Where a run keeps its state file and the downloaded installer, ending with
// a path separator: the temporary folder. On Windows, when the process runs
// elevated, a folder inside it that only SYSTEM and Administrators can write,
// checked anew on every call and held open until the process ends, so that no
// program without those rights can put a file beside the installer that an
// elevated run starts. Under Wine, which keeps no security descriptors on
// files and runs elevated and limited processes as the same user, an elevated
// run uses the temporary folder as a limited run does. Writes a diagnostic log
// line that says which folder and why. Throws std::runtime_error when there is
// none.
std::u16string downloadFolder();

// Where a run of `product` (its slug) keeps its diagnostic lines for support:
// a file in the download folder, beside the state files. On Windows, whose
// temporary folder is the user's own, veltrano-SLUG.log; elsewhere the
// folder is shared and the name holds the user's number,
// veltrano-SLUG.UID.log, so that users never stand in each other's way.
// Throws std::runtime_error when there is no download folder.
std::u16string supportLogPath(const std::u16string& product);

// The processors this process may run on: under an affinity mask (taskset,
// a container's CPU set, a job object) fewer than the machine has. At least 1.
int32_t usableProcessorCount();

// The user's interface language as a Windows language id (0x0409 English US,
// 0x0419 Russian, ...).
uint16_t userUiLanguage();

// Lower-cases code unit by code unit: A-Z to a-z, 0x80-0xFF unchanged, from
// 0x100 on by the user's locale.
std::u16string lowerCaseUserLocale(std::u16string text);

// One installation of a product at a time. The lock is taken without waiting
// and held until the object goes away; the system lets go of it when the
// process ends, however it ends, so a killed run never blocks the next one.
// On Windows it is a named mutex in the session's namespace. Elsewhere it is
// an flock on a file of the user's own: NAME.UID.lock in the temporary
// folder, beside the state files it guards (the user's number in the name, so
// that another user's run never stands in the way), or, when anything else
// lies at that name (a link, a folder, a FIFO, another user's file), NAME.lock
// in the user's private runtime folder ($XDG_RUNTIME_DIR, when it is a folder
// of the user's own that no one else may write into). A run that holds one of
// the two also looks at the other, so that of two runs that started together
// at least one sees the other's. The holder removes its file when it lets go;
// a killed run's file stays until the next run takes it over.
class InstanceLock {
public:
    enum class State {
        Held,              // this run holds it
        HeldByAnotherRun,  // another run of this user's holds it
        Unavailable,       // there is no temporary folder; the run goes on without it (and fails there)
        Refused,           // no place the lock may be taken in: the run must not go on; problem() says why
    };

    // `name` names the product: letters, digits and '_' only.
    explicit InstanceLock(const std::u16string& name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const { return state_; }
    // For Refused: a sentence for the user, naming what is in the way.
    const std::string& problem() const { return problem_; }

private:
    State state_ = State::Unavailable;
    // A file descriptor, or a HANDLE on Windows; -1 when none is held.
    intptr_t handle_ = -1;
    // The lock file, where there is one.
    std::string lockFile_;
    std::string problem_;
};

// Starts the file at path as a separate process that is not waited for,
// handing each argument over as one element of its command line, unchanged
// and without a shell. True when the program was started.
bool launchProgram(const std::u16string& path, const std::vector<std::u16string>& arguments);

// Reads `length` bytes at `offset` of the file about to be started; false when
// they cannot all be read. Safe to call from several threads at once.
using ReadFileRange = std::function<bool(int64_t offset, char* buffer, std::size_t length)>;
// Judges the file from its size and content; true lets it start.
using LaunchCheck = std::function<bool(int64_t size, const ReadFileRange& read)>;

// launchProgram, started only when `check` approves the file. The file is
// held open while it is checked and until it has been started, so that what
// starts is what was checked (on Windows no one can write, rename or delete it
// meanwhile).
bool launchProgram(const std::u16string& path, const std::vector<std::u16string>& arguments,
                   const LaunchCheck& check);

// A program file held open from its check until it starts, so that the check
// can run on one thread and the start on another, and what starts is what
// was checked. Opened as launchProgram opens it: the name itself, never
// what a link there leads to, and only a plain file with one name (on POSIX
// one of this user's; on Windows no one may write, rename or delete it while
// it is held).
class ProgramFile {
public:
    explicit ProgramFile(const std::u16string& path);
    // The file `held` holds (the download, held since it was made; a copy of
    // its hold at `path`), never what the name names by now. On POSIX the
    // held descriptor itself is judged, read and started; on Windows the
    // name is opened as above while `held` keeps the file, and only the
    // same file is taken. Without a held file, as ProgramFile(path).
    ProgramFile(const std::u16string& path, OwnedFile held);
    ~ProgramFile();
    ProgramFile(const ProgramFile&) = delete;
    ProgramFile& operator=(const ProgramFile&) = delete;

    // False when the file could not be opened or is not a plain file.
    bool isOpen() const { return handle_ != -1; }
    int64_t size() const { return size_; }
    // Reads the held file; valid while this object lives.
    ReadFileRange reader() const;
    // Starts the held file as launchProgram does; true when it started. The
    // file is let go afterwards.
    bool start(const std::vector<std::u16string>& arguments);

private:
    // Takes over an open file (-1: none) when it may be started.
    void hold(intptr_t handle, bool heldSinceMade);

    std::u16string path_;
    // A file descriptor, or a HANDLE on Windows; -1 when none is held.
    intptr_t handle_ = -1;
    int64_t size_ = 0;
    uint32_t mode_ = 0;  // POSIX: the file's permission bits
};

// While it lives, the computer does not go to sleep for want of user input: a
// download is none, and a laptop on battery would sleep and drop the network
// in the middle of one. The display may still turn off. Made and ended on the
// same thread; where the system has no such request, it does nothing.
class SystemAwake {
public:
    SystemAwake();
    ~SystemAwake();
    SystemAwake(const SystemAwake&) = delete;
    SystemAwake& operator=(const SystemAwake&) = delete;

private:
    [[maybe_unused]] bool held_ = false;
};

}  // namespace veltrano::platform
