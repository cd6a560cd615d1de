#include "platform/win32/admin_only_folder.h"

// After <windows.h>, which it needs.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "support/text.h"

namespace veltrano::platform::win32 {

namespace {

// Rights that create, change or remove anything in the folder or change who
// may: none of them may go to anyone but SYSTEM and Administrators.
constexpr ACCESS_MASK kChangingRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA |
                                        FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

constexpr int kCandidates = 16;

class WellKnownSid {
public:
    explicit WellKnownSid(WELL_KNOWN_SID_TYPE type) {
        DWORD size = sizeof bytes_;
        if (!CreateWellKnownSid(type, nullptr, bytes_, &size)) throw std::runtime_error("no well-known SID");
    }
    PSID get() { return bytes_; }

private:
    alignas(DWORD) BYTE bytes_[SECURITY_MAX_SID_SIZE];
};

struct Trustees {
    WellKnownSid system{WinLocalSystemSid};
    WellKnownSid administrators{WinBuiltinAdministratorsSid};

    bool trusted(PSID sid) { return EqualSid(sid, system.get()) || EqualSid(sid, administrators.get()); }
};

struct LocalFreeDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Creates the folder with kAdminOnlySecurity. False when it cannot be made
// (it exists, above all).
bool createAdminOnly(const std::wstring& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlySecurity, SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return false;
    const std::unique_ptr<void, LocalFreeDeleter> held(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    return CreateDirectoryW(path.c_str(), &attributes) != 0;
}

// Opens the folder itself, never what a reparse point leads to, sharing
// reads and writes of its entries but not its deletion or renaming. Fails
// while anyone else has it open for deletion.
HANDLE holdFolder(const std::wstring& path) {
    return CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

std::string narrow(const std::wstring& text) { return utf16ToUtf8(std::u16string(text.begin(), text.end())); }

}  // namespace

std::optional<FileSystem> fileSystemOf(const std::wstring& folder) {
    std::wstring root(std::max<std::size_t>(folder.size() + 2, MAX_PATH + 1), L'\0');
    if (!GetVolumePathNameW(folder.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return std::nullopt;
    root.resize(wcslen(root.c_str()));
    DWORD flags = 0;
    wchar_t name[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, name, MAX_PATH + 1))
        return std::nullopt;
    return FileSystem{name, (flags & FS_PERSISTENT_ACLS) != 0};
}

bool processIsElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool known = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
    CloseHandle(token);
    return !known || elevation.TokenIsElevated != 0;
}

bool isAdminOnlySecurity(PSECURITY_DESCRIPTOR descriptor) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!descriptor || !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return false;
    Trustees trustees;
    if (!owner || !trustees.trusted(owner)) return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return false;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return false;
    // No DACL at all lets everyone in; an unprotected one takes in whatever
    // the parent grants.
    if (!present || !dacl || !(control & SE_DACL_PROTECTED)) return false;

    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceFlags & INHERITED_ACE) return false;
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        // Object, callback and compound entries grant in ways not judged
        // here: a folder we made holds none.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kChangingRights) && !trustees.trusted(&allowed->SidStart)) return false;
    }
    return true;
}

bool isAdminOnlyFolder(HANDLE folder) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(folder, &information)) return false;
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const std::unique_ptr<void, LocalFreeDeleter> held(descriptor);
    return isAdminOnlySecurity(descriptor);
}

AdminOnlyFolder::AdminOnlyFolder(const std::wstring& parent) {
    // Where files keep no security, no folder can be confirmed: say why
    // before making one.
    const std::optional<FileSystem> fileSystem = fileSystemOf(parent);
    if (!fileSystem) throw std::runtime_error("the file system of " + narrow(parent) + " cannot be asked");
    if (!fileSystem->keepsSecurity) {
        throw std::runtime_error(narrow(parent) + " lies on a file system without security descriptors (" +
                                 narrow(fileSystem->name) + ")");
    }
    for (int i = 0; i < kCandidates; ++i) {
        std::wstring candidate = parent + kBaseName;
        if (i > 0) candidate += L"-" + std::to_wstring(i);
        // A free name gets a folder of our own; one that exists (made by
        // anyone, meanwhile too) is judged like any other.
        const bool made = createAdminOnly(candidate);
        const HANDLE opened = holdFolder(candidate);
        if (opened == INVALID_HANDLE_VALUE) continue;
        std::unique_ptr<void, HandleCloser> handle(opened);
        if (!isAdminOnlyFolder(handle.get())) {
            if (!made) continue;
            // A folder just made with that security does not keep it: the
            // file system keeps none (FAT, or Wine), and no other would.
            handle.reset();
            RemoveDirectoryW(candidate.c_str());
            throw std::runtime_error("a folder made in " + narrow(parent) +
                                     " did not keep its security descriptor");
        }
        path_ = candidate + L"\\";
        handle_ = std::move(handle);
        return;
    }
    throw std::runtime_error("no folder in " + narrow(parent) + " that only administrators can write");
}

}  // namespace veltrano::platform::win32
