/*
 * Writes an nginx configuration that caches what one upstream answers, then lets CustomNginx fill
 * in its @...@ places, run nginx and pick the port. The cache lives under the run folder,
 * scratch/proxy, so an object with a fresh scratch folder starts with an empty cache.
 */
#include "testsupport/servers/caching_proxy.h"

#include <string>

namespace veltrano::test {

namespace fs = std::filesystem;

namespace {

// The proxy's server block, after CustomNginx's head.
std::string configuration(const std::string& upstream, CachingProxy::Policy policy) {
    std::string config = kCustomNginxHead;
    config +=
        "    proxy_cache_path \"@RUN_DIR@/cache\" levels=1:2 keys_zone=shared:1m max_size=256m inactive=1h "
        "use_temp_path=off;\n";
    config += "    server {\n";
    config += "        listen @LISTEN@;\n";
    config += "        location / {\n";
    config += "            proxy_pass http://" + upstream + ";\n";
    config += "            proxy_http_version 1.1;\n";
    config += "            proxy_set_header Connection \"\";\n";
    config += "            proxy_cache shared;\n";
    config += "            proxy_cache_valid 200 206 404 10m;\n";
    config += "            proxy_cache_revalidate on;\n";
    // Vary is not among the ignored headers, so it still separates the variants. With the other
    // two ignored, the 10m of proxy_cache_valid applies to 200, 206 and 404.
    if (policy == CachingProxy::Policy::IgnoresCacheControl) {
        config += "            proxy_ignore_headers Cache-Control Expires;\n";
    }
    config += "            add_header X-Cache-Status $upstream_cache_status always;\n";
    // Closes location, server and the http block that kCustomNginxHead left open.
    config += "        }\n    }\n}\n";
    return config;
}

}  // namespace

CachingProxy::CachingProxy(const std::string& upstream, const fs::path& scratch, Policy policy)
    : nginx_(configuration(upstream, policy), scratch, scratch / "proxy") {}

CachingProxy::~CachingProxy() = default;

std::string CachingProxy::hostPort() const { return nginx_.hostPort(); }

std::string CachingProxy::url(const std::string& path) const { return "http://" + hostPort() + path; }

}  // namespace veltrano::test
