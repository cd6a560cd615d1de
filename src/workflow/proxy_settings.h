#pragma once

#include <cstdint>
#include <string>

namespace veltrano {

// The proxy used for HTTP. mode 0: direct; mode 2: manual proxy host:port.
struct ProxySettings {
    int32_t mode = 0;
    std::string host;
    std::string port;
    std::string userName;
    std::string password;
};

}  // namespace veltrano
