#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

// An elevated installer starts the product installer with administrator
// rights. Started from the user's temporary folder, which every program of
// that user can write, it could load a DLL that any of them put beside it.
// An elevated run keeps its files in a folder that only SYSTEM and
// Administrators can write instead.
namespace veltrano::platform::win32 {

// Whether the process runs with an elevated token. When that cannot be told,
// it counts as elevated: the safe answer.
bool processIsElevated();

// The security of a new admin-only folder, in SDDL: owned by Administrators,
// a protected DACL that gives SYSTEM and Administrators full control,
// inherited by everything made in it, and no one else anything.
inline constexpr wchar_t kAdminOnlySecurity[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Whether a folder with this security descriptor may hold what an elevated
// run starts: owned by SYSTEM or Administrators (an owner may always change
// the DACL), a DACL that is present, protected from inheritance, holds no
// inherited entry and no allowing entry of a kind other than the plain one,
// and lets no one but SYSTEM and Administrators create, write, delete or
// change anything in the folder or its security. Denying entries are fine.
bool isAdminOnlySecurity(PSECURITY_DESCRIPTOR descriptor);

// Whether the folder open as `folder` (with READ_CONTROL) is a plain folder,
// not a junction or other reparse point, whose owner and DACL pass
// isAdminOnlySecurity.
bool isAdminOnlyFolder(HANDLE folder);

// The file system that holds a folder: its name ("NTFS", "FAT32", "exFAT",
// ...) and whether it keeps security descriptors on its files
// (FS_PERSISTENT_ACLS).
struct FileSystem {
    std::wstring name;
    bool keepsSecurity = false;
};

// The file system of the volume `folder` lies on; nothing when the volume
// cannot be asked.
std::optional<FileSystem> fileSystemOf(const std::wstring& folder);

// A folder only SYSTEM and Administrators can write, inside a folder others
// may write (the user's temporary folder), held open without delete sharing
// for the life of the object, so that it cannot be renamed, moved or removed
// meanwhile.
class AdminOnlyFolder {
public:
    // The base name of the folder; a folder of that name that fails the check
    // is passed over for the next of "<base>-1" to "<base>-15".
    static constexpr wchar_t kBaseName[] = L"veltrano-admin";

    // Takes the first of parent\veltrano-admin, parent\veltrano-admin-1, ...
    // that passes isAdminOnlyFolder, so that a later run finds the same one
    // again. A name that is free gets a new folder with kAdminOnlySecurity.
    // Folders that fail the check are left alone. `parent` ends with a
    // separator. Throws std::runtime_error, whose message names the cause,
    // before anything is made when the file system of `parent` keeps no
    // security descriptors (FAT, exFAT) or cannot be asked; at once when a
    // folder just made fails the check (the file system does not keep what
    // it was given, as under Wine), after removing it; and when no candidate
    // can be had.
    explicit AdminOnlyFolder(const std::wstring& parent);

    // The folder's path, ending with a separator.
    const std::wstring& path() const { return path_; }

private:
    struct HandleCloser {
        void operator()(HANDLE handle) const { CloseHandle(handle); }
    };

    std::wstring path_;
    std::unique_ptr<void, HandleCloser> handle_;
};

}  // namespace veltrano::platform::win32
