// Keeping the computer awake during a download, through the thread's
// execution state: Windows lists the request under `powercfg /requests`.
#include <windows.h>

#include "platform/platform.h"
#include "support/diagnostic_log.h"

namespace veltrano::platform {

SystemAwake::SystemAwake() {
    held_ = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
    logLine("power: the system stays awake while the download runs: %s", held_ ? "requested" : "refused");
}

SystemAwake::~SystemAwake() {
    if (!held_) return;
    SetThreadExecutionState(ES_CONTINUOUS);
    logLine("power: the system may sleep again");
}

}  // namespace veltrano::platform
