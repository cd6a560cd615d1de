#pragma once

#include <windows.h>
// After <windows.h>, which they need.
#include <sddl.h>

#include <filesystem>

#include "platform/win32/admin_only_folder.h"

namespace veltrano::test {

// Whether a folder made in `parent` keeps the security descriptor it is made
// with. Wine keeps none: it reports every file as owned by the user, with a
// DACL made from the file's Unix mode, whatever was set.
inline bool fileSystemKeepsSecurity(const std::filesystem::path& parent) {
    const std::filesystem::path probe = parent / "security-probe";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(platform::win32::kAdminOnlySecurity,
                                                              SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const bool made = CreateDirectoryW(probe.c_str(), &attributes) != 0;
    LocalFree(descriptor);
    if (!made) return false;
    const HANDLE folder = CreateFileW(probe.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool kept = folder != INVALID_HANDLE_VALUE && platform::win32::isAdminOnlyFolder(folder);
    if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
    RemoveDirectoryW(probe.c_str());
    return kept;
}

// Whether the tests run under Wine, told by the registry key every Wine
// prefix has rather than the way the installer tells it.
inline bool underWine() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Wine", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

}  // namespace veltrano::test
