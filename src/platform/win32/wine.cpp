#include "platform/win32/wine.h"

#include <windows.h>

namespace veltrano::platform::win32 {

std::optional<std::string> wineVersion() {
    // Windows' own ntdll has no such export, and ntdll is always loaded from
    // the system: a program cannot make Windows pass for Wine.
    using WineGetVersion = const char*(CDECL*)();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto get = ntdll ? reinterpret_cast<WineGetVersion>(
                                 reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                           : nullptr;
    if (!get) return std::nullopt;
    const char* version = get();
    return std::string(version ? version : "");
}

}  // namespace veltrano::platform::win32
