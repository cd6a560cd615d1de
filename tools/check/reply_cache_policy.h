#pragma once

#include <string>
#include <vector>

namespace veltrano::tools {

// What a cache between the distribution server and an installer may do with
// a reply, read from the reply's response header lines. The reply is chosen
// by the "product:" request header on one address, so a cache must key it by
// that header ("Vary: product") and ask the server again each time
// ("Cache-Control: no-cache", or no-store or max-age=0). One warning per
// missing promise; none when both are there.
std::vector<std::string> replyCacheWarnings(const std::vector<std::string>& headerLines);

}  // namespace veltrano::tools
