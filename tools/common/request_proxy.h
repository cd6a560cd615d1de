#pragma once

#include <curl/curl.h>

#include <string>

#include "transport/proxy_settings.h"

namespace veltrano::tools {

// Which proxy the tools' requests go through. By default none: a check sees
// the servers as they answer, whatever proxy the shell names. Asked to
// (veltrano-check --proxy-from-environment), every request goes as an
// installer on this machine sends it: through the proxy the environment
// names for its address (http_proxy, https_proxy, all_proxy, no_proxy, read
// and decided by the installer's own code), taken as answering (the tools
// have no probe address to try it with).
void useProxyFromEnvironment();

// The proxy for a request to `url`: direct unless useProxyFromEnvironment.
ProxySettings proxyFor(const std::string& url);

// Sets it on a handle about to fetch `url` (no proxy at all when direct, the
// environment's variables included).
void applyToolProxy(CURL* handle, const std::string& url);

}  // namespace veltrano::tools
