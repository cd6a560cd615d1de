#pragma once

#include "installation/progress_dialog.h"
#include "installation/window.h"

namespace veltrano {

// Process exit statuses of the installer.
enum ExitStatus : int {
    kExitLaunched = 0,          // the downloaded installer was started
    kExitErrorNotice = 1,       // the run ended with an error notice
    kExitInvalidInstaller = 2,  // the copy carries no usable tag, or start-up failed
    kExitStopped = 3,           // the user confirmed the stop
    kExitAlreadyRunning = 4,    // another run is installing the same product
};

// The application: runs the progress dialog modally with a front end and
// reports a runtime error that escapes it, once, captioned "Error!"; a run
// that finds another run of its product ends through the front end's
// showAlreadyRunning.
class CUpdateProgressApp {
public:
    int InitInstance(Window& frontEnd, DialogSetup setup);
};

}  // namespace veltrano
