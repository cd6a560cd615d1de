// Where the installer's system DLLs come from: the system folder, never the
// folder the installer runs from (cmake/VeltranoSystemDlls.cmake says why only
// KnownDLLs are static imports). Every other DLL the program calls is in its
// delay-import table; before any other code of the program runs, this loads
// each one from the system folder and fills in its functions: nothing is
// looked up in the program's folder. GNU ld leaves the delay-import address
// table empty (no thunk addresses) and the image's delay-import directory
// unset, so the toolchain's lazy helper cannot be relied on: everything is
// bound here, at start-up, as static imports would be.
#include <windows.h>

#include <cstring>

// The delay-import descriptors of the system DLLs, made with their delay-import
// libraries (relative addresses, as dlltool writes them), then nullptr.
extern const IMAGE_DELAYLOAD_DESCRIPTOR* const kDelayLoadedDlls[];

namespace {

// Libraries load from the system folder only from here on, also the ones
// system code loads for itself at run time. Looked up at run time: Windows 7
// has it only with KB2533623 installed.
bool restrictDllSearch() {
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto set = kernel ? reinterpret_cast<SetDefaultDllDirectoriesFunction>(
                                  reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")))
                            : nullptr;
    return set && set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The DLL from the system folder, and its own imports from there too.
HMODULE loadFromSystemFolder(const char* name, bool searchFlagsKnown) {
    // LOAD_LIBRARY_SEARCH_SYSTEM32 applies to the DLL's own imports as well.
    if (searchFlagsKnown) return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Without it: the full path, whose own imports are looked up in the
    // system folder first (the DLL's folder comes first).
    char path[MAX_PATH];
    const UINT length = GetSystemDirectoryA(path, MAX_PATH);
    const size_t nameLength = std::strlen(name);
    if (length == 0 || length + 1 + nameLength >= MAX_PATH) return nullptr;
    path[length] = '\\';
    std::memcpy(path + length + 1, name, nameLength + 1);
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Loads each DLL of the program's delay-import table from the system folder
// and fills in the addresses of its functions.
void bindDelayImports(bool searchFlagsKnown) {
    auto* const base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    for (const IMAGE_DELAYLOAD_DESCRIPTOR* const* dll = kDelayLoadedDlls; *dll; ++dll) {
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + (*dll)->ImportNameTableRVA);
        if (names->u1.AddressOfData == 0) continue;  // none of its functions is called
        const HMODULE module =
            loadFromSystemFolder(reinterpret_cast<const char*>(base + (*dll)->DllNameRVA), searchFlagsKnown);
        if (!module) continue;  // its functions stay unset: calling one ends the program
        *reinterpret_cast<HMODULE*>(base + (*dll)->ModuleHandleRVA) = module;
        auto* function = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (*dll)->ImportAddressTableRVA);
        for (; names->u1.AddressOfData != 0; ++names, ++function) {
            const char* procedure =
                IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)
                    ? reinterpret_cast<const char*>(IMAGE_ORDINAL(names->u1.Ordinal))
                    : reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
            function->u1.Function = reinterpret_cast<ULONG_PTR>(GetProcAddress(module, procedure));
        }
    }
}

// DLLs the system's own DLLs load by name while the installer runs (themes,
// the proxy's automatic detection, name resolution, security packages). One
// already loaded is used again, so they are loaded here, from the system
// folder: where the search restriction above is missing (Windows 7 without
// KB2533623), or a system DLL loads them past it (Wine's WinHTTP does), none
// can come from the installer's folder later. A missing one is left out.
constexpr const char* kLateLoadedDlls[] = {"version", "uxtheme",  "dwmapi",  "cryptbase",
                                           "sspicli", "iphlpapi", "dnsapi",  "dhcpcsvc",
                                           "winnsi",  "userenv",  "propsys", "profapi"};

void preloadLateLoadedDlls(bool searchFlagsKnown) {
    for (const char* name : kLateLoadedDlls) {
        char file[32];
        if (std::strlen(name) + 5 > sizeof file) continue;
        std::strcpy(file, name);
        std::strcat(file, ".dll");
        loadFromSystemFolder(file, searchFlagsKnown);
    }
}

// Before every other constructor of the program, so that none of them can
// call a system DLL's function first.
__attribute__((constructor(101))) void loadSystemDlls() {
    const bool searchFlagsKnown = restrictDllSearch();
    bindDelayImports(searchFlagsKnown);
    preloadLateLoadedDlls(searchFlagsKnown);
}

}  // namespace
