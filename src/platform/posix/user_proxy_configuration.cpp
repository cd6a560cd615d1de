// The proxy environment variables of Unix programs.
#include "platform/user_proxy_configuration.h"

#include <cstdlib>

namespace veltrano::platform {

namespace {

std::string variable(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return {};
}

}  // namespace

UserProxyConfiguration userProxyConfiguration() {
    UserProxyConfiguration configuration;
    configuration.source = UserProxyConfiguration::Source::Environment;
    configuration.httpProxy = variable("http_proxy", "HTTP_PROXY");
    configuration.httpsProxy = variable("https_proxy", "HTTPS_PROXY");
    configuration.allProxy = variable("all_proxy", "ALL_PROXY");
    configuration.noProxy = variable("no_proxy", "NO_PROXY");
    return configuration;
}

AutomaticProxyResolver::AutomaticProxyResolver(bool autoDetect, std::string autoConfigUrl)
    : autoDetect_(autoDetect), autoConfigUrl_(std::move(autoConfigUrl)) {}

AutomaticProxyResolver::~AutomaticProxyResolver() = default;

std::optional<std::string> AutomaticProxyResolver::proxiesFor(const std::string&) { return std::nullopt; }

}  // namespace veltrano::platform
