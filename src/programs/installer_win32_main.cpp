// The installer program on Windows: prepares the process, then runs the
// application with the native front end.
#include <windows.h>
// After <windows.h>, which they need.
#include <commctrl.h>
#include <objbase.h>

#include <utility>

#include "compiled_build_settings.h"
#include "frontends/win32/win32_window.h"
#include "installation/update_progress_app.h"

namespace {

// Libraries load from the system folder only, never from the folder the
// installer was downloaded to. Looked up at run time: Windows 7 has it only
// with an update installed.
void restrictDllSearch() {
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto set = kernel ? reinterpret_cast<SetDefaultDllDirectoriesFunction>(
                                  reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")))
                            : nullptr;
    if (set) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    restrictDllSearch();
    // Without a single-threaded apartment of its own the program ends quietly.
    if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) != S_OK) return 0;
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);

    veltrano::openDevelopmentLog();
    veltrano::DialogSetup setup;
    setup.settings = veltrano::compiledBuildSettings();
    // Without a development log, the run keeps its lines for support.
    setup.supportLog = true;
    veltrano::Win32Window window(instance);
    veltrano::CUpdateProgressApp app;
    return app.InitInstance(window, std::move(setup));
}
