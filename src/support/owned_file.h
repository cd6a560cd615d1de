#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include "support/file_path.h"

namespace veltrano {

// A file of this user's at a name that others who share its folder can
// foresee: the installer's files in the temporary folder are named after the
// product and the file's public digest. Whatever another user may have put
// at such a name beforehand, only a regular file of this user's own with no
// other name is ever used:
// - a name is opened without following a symbolic link (on Windows, any
//   reparse point) and without waiting on a FIFO;
// - what was opened is judged on the open file, never by path, so nothing
//   can be swapped in between the check and the use;
// - a new file is created exclusively: when anything appeared at the name
//   meanwhile, creating fails instead of opening what is there.
// The open file stays held until close(); on Windows it cannot be renamed or
// removed meanwhile, so its path keeps naming it.
class OwnedFile {
public:
    enum class Access { Read, ReadWrite };
    // On Windows, who else may write the file while this handle holds it for
    // writing (on POSIX the file's mode alone decides who can open it).
    enum class Sharing {
        // Others may read and write alongside, as a stream opened on
        // streamPath() needs.
        WithStreams,
        // Others may only read: every write goes through this handle
        // (writeAt). An existing file that another program holds for writing
        // is still opened, sharing writes, and is not private.
        SoleWriter,
    };
    enum class Outcome {
        Opened,   // a file of the user's own is open
        Missing,  // nothing is at the name
        Refused,  // something else is there; refusal() says what
        Failed,   // the system refused the operation (no such folder, no rights)
    };

    OwnedFile() = default;
    ~OwnedFile();
    OwnedFile(OwnedFile&& other) noexcept;
    OwnedFile& operator=(OwnedFile&& other) noexcept;
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;

    // The file at `path`, when it is one of the user's own.
    static OwnedFile openExisting(const FilePath& path, Access access,
                                  Sharing sharing = Sharing::WithStreams);
    // A new, empty file at `path`, open for reading and writing; refused when
    // anything is at the name. On POSIX its mode is 0700 whatever the umask
    // (checked on the descriptor): no other user can ever open it for writing.
    // On Windows others share it as `sharing` says.
    static OwnedFile createNew(const FilePath& path, Sharing sharing = Sharing::WithStreams);
    // A new, empty file beside `stem`, named `stem` followed by characters
    // nobody can foresee, readable and writable by the user alone.
    static OwnedFile createUnique(const FilePath& stem);

    Outcome outcome() const { return outcome_; }
    // Opened and not closed since.
    bool isOpen() const;
    // For Refused: what lies at the name ("a symbolic link", "a folder", ...).
    const std::string& refusal() const { return refusal_; }
    const FilePath& path() const { return path_; }

    // The file's size; -1 when it cannot be had.
    int64_t size() const;
    // Whether nothing outside this user's own processes can have written the
    // file while this run held it: on POSIX a mode that gives no other user
    // any access, seen on the descriptor (only the owner can change it); on
    // Windows a handle opened while no one else held the file for writing
    // that shares writes with nobody (Sharing::SoleWriter, keepWritersOut).
    bool isPrivate() const;
    // A second, read-only hold of this very file (not of whatever its name
    // names by then), kept after this one is closed. On Windows it shares
    // writes, as the writing handle still exists.
    OwnedFile reopenForReading() const;
    // For a read-only hold once this process's writing handle is closed: on
    // Windows, replaces it by a hold of the same file that shares reads
    // only. That open succeeds only while no one holds the file for writing,
    // and from then on no one can open it for writing until it is closed;
    // when it fails, the hold stays as it was and this returns false. On
    // POSIX, isPrivate().
    bool keepWritersOut();
    // Writes all `length` bytes at `offset` through this handle, whatever
    // else reads or writes it meanwhile; false when they could not all be
    // written.
    bool writeAt(int64_t offset, const void* data, size_t length);
    // Reads up to `length` bytes at `offset`: how many arrived (fewer at the
    // end of the file), -1 when reading failed.
    int64_t readAt(int64_t offset, void* data, size_t length) const;
    // Asks the system to bring `length` bytes at `offset` into its cache now,
    // so that a later write there finds the pages in place. Only a hint: what
    // the file holds does not change. Does nothing where canPrefetch() is
    // false (Windows).
    void prefetch(int64_t offset, int64_t length) const;
    static bool canPrefetch();
    // Gives up the open file (a descriptor, or a HANDLE on Windows) to the
    // caller, who closes it; -1 when none is open.
    intptr_t release();
    // Makes the file `size` zero bytes long with all of its space reserved, so
    // that a disk too small fails here rather than halfway through.
    bool reserve(int64_t size);
    // A path through which a stream opened now reaches this very file: on
    // Linux the open descriptor's entry in /proc, on Windows the path, which
    // cannot change while the file is held.
    FilePath streamPath() const;
    // Removes the file's name, when it still names this file, and closes it.
    void remove();
    void close();

private:
    Outcome outcome_ = Outcome::Failed;
    std::string refusal_;
    FilePath path_;
#ifdef _WIN32
    void* handle_ = nullptr;
    // Created by this handle, which shares writes with nobody.
    bool private_ = false;
#else
    int fd_ = -1;
#endif
};

// Whether the name `path` may be replaced or removed by this user: nothing is
// there, or a file that OwnedFile::openExisting would take. Otherwise false,
// with what is there in `refusal`. Looks at the name without following it.
bool mayReplaceOwnedFile(const FilePath& path, std::string& refusal);

// Removes the name when mayReplaceOwnedFile allows it; anything else stays.
void removeOwnedFile(const FilePath& path);

// Replaces what is at `target` (nothing, or a file mayReplaceOwnedFile allows;
// else `refusal` says what is there) by the bytes `write` puts in the file at
// the path it is given: a new file beside `target` of a name nobody can
// foresee, which only the user can open, then renamed over `target`. A
// process killed meanwhile leaves the old file, not a torn one, and nothing
// planted at the name is ever written through. False, with `target` as it
// was and no file left beside it, when anything fails.
bool replaceOwnedFile(const FilePath& target, std::string& refusal,
                      const std::function<bool(const FilePath& partial)>& write);

#ifndef _WIN32
// Empty when the open descriptor is a regular file of the process's
// effective user with no other name; else what it is, for the log.
std::string ownedFileRefusal(int fd);
#endif

}  // namespace veltrano
