#pragma once

#include <string>
#include <vector>

namespace veltrano {

// The servers a download tries, in the reply's order, each once: a server
// listed again under another spelling of the same address (scheme and host in
// another case, the scheme's default port written out or left out, a trailing
// slash more or less) is left out, so that a dead or stalling mirror listed
// many times costs one attempt, not one per listing. The first spelling is
// kept, in its place.
std::vector<std::string> distinctServers(const std::vector<std::string>& servers);

// What two spellings of the same server have in common: scheme and host in
// lower case, the port (the scheme's default when none is written), the path
// without trailing slashes, and user, password, query and fragment as written. A text
// libcurl cannot read as an address is its own key.
std::string serverIdentity(const std::string& server);

}  // namespace veltrano
