#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "testsupport/servers/custom_nginx.h"

namespace veltrano::test {

// nginx as a shared cache in front of a server on loopback, the way a
// company's proxy or a CDN stands between the distribution servers and the
// installer. It keeps answers the origin does not forbid to keep for ten
// minutes, revalidates stale ones, and marks each answer with
// X-Cache-Status (MISS, HIT, ...).
class CachingProxy {
public:
    enum class Policy {
        // Follows Cache-Control and Vary, as HTTP asks.
        HonoursCacheControl,
        // Keeps every answer for ten minutes whatever Cache-Control says, but
        // keeps one per Vary header value: caches configured to "cache
        // everything" still do that.
        IgnoresCacheControl,
    };

    // `upstream` is "127.0.0.1:PORT". Its files go into `scratch`. Throws
    // when nginx does not come up.
    CachingProxy(const std::string& upstream, const std::filesystem::path& scratch, Policy policy);
    ~CachingProxy();
    CachingProxy(const CachingProxy&) = delete;
    CachingProxy& operator=(const CachingProxy&) = delete;

    std::string hostPort() const;
    std::string url(const std::string& path = "") const;

private:
    CustomNginx nginx_;
};

}  // namespace veltrano::test
