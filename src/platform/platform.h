#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The operating-system services the core needs. One implementation per
// platform (posix/, win32/).
namespace veltrano::platform {

// Full path of the running executable; empty when it cannot be had.
std::u16string ownExecutablePath();

// The user's temporary folder, ending with a path separator. Throws
// std::runtime_error when there is none.
std::u16string tempFolder();

// The user's interface language as a Windows language id (0x0409 English US,
// 0x0419 Russian, ...).
uint16_t userUiLanguage();

// The user's manual proxy as host:port (or just host); empty when none is set.
std::u16string userManualProxy();

// Lower-cases code unit by code unit: A-Z to a-z, 0x80-0xFF unchanged, from
// 0x100 on by the user's locale.
std::u16string lowerCaseUserLocale(std::u16string text);

// Starts the file at path as a separate process that is not waited for,
// handing each argument over as one element of its command line, unchanged
// and without a shell. True when the program was started.
bool launchProgram(const std::u16string& path, const std::vector<std::u16string>& arguments);

}  // namespace veltrano::platform
