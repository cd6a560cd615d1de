// The desktops the installer runs on here have no per-program request to
// stay awake the core could make: nothing to do.
#include "platform/platform.h"

namespace veltrano::platform {

SystemAwake::SystemAwake() = default;
SystemAwake::~SystemAwake() = default;

}  // namespace veltrano::platform
