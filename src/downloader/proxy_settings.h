#pragma once

#include <cstdint>
#include <string>

namespace veltrano {

// The proxy used for HTTP: direct, or the manual proxy host:port.
struct ProxySettings {
    static constexpr int32_t kDirect = 0;
    static constexpr int32_t kManual = 2;

    int32_t mode = kDirect;
    std::string host;
    std::string port;
    std::string userName;
    std::string password;
};

}  // namespace veltrano
