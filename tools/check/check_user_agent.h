#pragma once

namespace veltrano::tools {

// Every request veltrano-check makes names the tool, not the installer, so
// that counting the installers' requests in a server's log can leave
// monitoring out (veltrano-report does).
inline constexpr char kCheckUserAgentLine[] = "User-Agent: veltrano-check";

}  // namespace veltrano::tools
