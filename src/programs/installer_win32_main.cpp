// The installer program on Windows: prepares the process, then runs the
// application with the native front end.
#include <windows.h>
// After <windows.h>, which they need.
#include <commctrl.h>
#include <objbase.h>

#include <cwchar>
#include <utility>

#include "compiled_build_settings.h"
#include "frontends/win32/win32_window.h"
#include "installation/update_progress_app.h"

namespace {

// The argument a run started again by Windows gets. The installer reads no
// command line: it only tells the diagnostic log why the run began.
constexpr wchar_t kRestartArgument[] = L"/restart";

// Asks Windows to start the installer again when it is closed for system
// updates, or for a restart the updates need, as the application framework's
// restart support does. The new run finds the state file and resumes the
// download. Not after a crash or a hang: a run that fails the same way each
// time would be started again and again.
void registerForRestart(const wchar_t* commandLine) {
    if (std::wcsstr(commandLine, kRestartArgument)) veltrano::logLine("restart: started again by Windows");
    const HRESULT result = RegisterApplicationRestart(kRestartArgument, RESTART_NO_CRASH | RESTART_NO_HANG);
    veltrano::logLine("restart: registered with Windows for restarts after updates and reboots: %s (0x%08x)",
                      SUCCEEDED(result) ? "done" : "failed", static_cast<unsigned long>(result));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int) {
    // The DLL search is restricted already, before any constructor ran
    // (system_dll_loading.cpp).
    // Without a single-threaded apartment of its own the program ends quietly.
    if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) != S_OK) return 0;
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);

    veltrano::openDevelopmentLog();
    registerForRestart(commandLine);
    veltrano::DialogSetup setup;
    setup.settings = veltrano::compiledBuildSettings();
    // Without a development log, the run keeps its lines for support.
    setup.supportLog = true;
    veltrano::Win32Window window(instance);
    veltrano::CUpdateProgressApp app;
    return app.InitInstance(window, std::move(setup));
}
