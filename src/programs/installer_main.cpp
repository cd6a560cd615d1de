// The installer program: picks a front end and runs the application.
//
// Usage: veltrano-installer [--console]
//   --console  use the terminal front end even when a display is available.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "compiled_build_settings.h"
#include "frontends/console/console_window.h"
#include "installation/update_progress_app.h"
#ifdef VELTRANO_HAVE_GTK
#include "frontends/gtk/gtk_window.h"
#endif

namespace {

constexpr int kExitUsage = 64;

[[maybe_unused]] bool displayAvailable() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed output pipe must not end a download; writes then just fail.
    std::signal(SIGPIPE, SIG_IGN);
    bool console = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--console") == 0) {
            console = true;
        } else {
            std::fprintf(stderr, "usage: %s [--console]\n", argv[0]);
            return kExitUsage;
        }
    }

    veltrano::openDevelopmentLog();
    veltrano::DialogSetup setup;
    setup.settings = veltrano::compiledBuildSettings();
    // Without a development log, the run keeps its lines for support.
    setup.supportLog = true;

    std::unique_ptr<veltrano::Window> window;
#ifdef VELTRANO_HAVE_GTK
    if (!console && displayAvailable()) window = veltrano::makeGtkWindow(argc, argv);
#endif
    if (!window) window = std::make_unique<veltrano::ConsoleWindow>();
    veltrano::CUpdateProgressApp app;
    return app.InitInstance(*window, std::move(setup));
}
