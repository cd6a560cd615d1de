#pragma once

#include <chrono>
#include <cstdlib>

#include "exchange/build_settings.h"
#include "support/diagnostic_log.h"
#include "support/stdio_file.h"
#include "support/text.h"
#include "transport/connection_policy.h"

// The settings compiled into an installer executable. Only the executables'
// own sources include this: they alone get the VELTRANO_CATALOGUE_HOST,
// VELTRANO_BROWSER_HOST, VELTRANO_PROBE_URL, VELTRANO_SERVER_SCHEME,
// VELTRANO_REPLY_KEYS, VELTRANO_RELEASE_KEYS, VELTRANO_BUILT_AT and
// VELTRANO_DEV_LOG_PATH definitions, and the authorities of VELTRANO_CA_FILE
// (compiled_authorities.inc). The development copy
// (VELTRANO_TEST_HOOKS) lets the environment replace them for tests, and
// trust a test certificate authority (VELTRANO_DEV_CA_FILE, or
// VELTRANO_DEV_COMPILED_CA as if compiled in); release builds never read the
// environment for them and trust the system's authorities only.
namespace veltrano {

// The bytes of VELTRANO_CA_FILE; nothing but the closing NUL without it.
inline constexpr char kCompiledAuthorities[] = {
#include "compiled_authorities.inc"
    '\0'};

inline BuildSettings compiledBuildSettings() {
    BuildSettings settings{VELTRANO_CATALOGUE_HOST, VELTRANO_BROWSER_HOST, VELTRANO_PROBE_URL,
                           VELTRANO_SERVER_SCHEME};
    settings.replyKeys = VELTRANO_REPLY_KEYS;
    settings.reportPath = VELTRANO_REPORT_PATH;
    settings.authorities.assign(kCompiledAuthorities, sizeof(kCompiledAuthorities) - 1);
    // Before any request starts: every request of the run then trusts these
    // authorities instead of the system's.
    trustOnlyCompiledAuthorities(settings.authorities);
    settings.releaseKeys = VELTRANO_RELEASE_KEYS;
    settings.builtAt = std::chrono::sys_seconds{std::chrono::seconds{VELTRANO_BUILT_AT}};
#ifdef VELTRANO_TEST_HOOKS
    if (const char* value = std::getenv("VELTRANO_DEV_CATALOGUE_HOST")) settings.catalogueHost = value;
    if (const char* value = std::getenv("VELTRANO_DEV_BROWSER_HOST")) settings.browserHost = value;
    if (const char* value = std::getenv("VELTRANO_DEV_PROBE_URL")) settings.probeUrl = value;
    if (const char* value = std::getenv("VELTRANO_DEV_REPLY_KEYS")) settings.replyKeys = value;
    if (const char* value = std::getenv("VELTRANO_DEV_SERVER_SCHEME")) settings.scheme = value;
    if (const char* value = std::getenv("VELTRANO_DEV_MIRROR_BOUND_MS"))
        settings.downloadBound.mirrorWithoutVerifiedBlock = std::chrono::milliseconds(std::atol(value));
    if (const char* value = std::getenv("VELTRANO_DEV_REPORT_PATH")) settings.reportPath = value;
    if (const char* value = std::getenv("VELTRANO_DEV_RELEASE_KEYS")) settings.releaseKeys = value;
    if (const char* value = std::getenv("VELTRANO_DEV_BUILT_AT"))
        settings.builtAt = std::chrono::sys_seconds{std::chrono::seconds{std::strtoll(value, nullptr, 10)}};
    // Read here, before any request starts; every request of the run then
    // trusts these authorities instead of the system's.
    if (const char* value = std::getenv("VELTRANO_DEV_CA_FILE")) trustOnlyTestAuthorities(value);
    // The authorities of this file as a build compiles them in (read into
    // memory, as VELTRANO_CA_FILE's bytes are), for tests of that path.
    if (const char* value = std::getenv("VELTRANO_DEV_COMPILED_CA")) {
        settings.authorities = readWholeFile(value, std::size_t{16} << 20).value_or(std::string());
        trustOnlyCompiledAuthorities(settings.authorities);
    }
#endif
    return settings;
}

// Opens the diagnostic log at the development path compiled in. Releases
// compile in none; their runs keep a support log instead (DialogSetup). The
// development copy takes the path from VELTRANO_DEV_LOG_PATH in the
// environment when it is set.
inline void openDevelopmentLog() {
#ifdef VELTRANO_TEST_HOOKS
    if (const char* value = std::getenv("VELTRANO_DEV_LOG_PATH")) {
        DiagnosticLog::instance().open(utf8ToUtf16(value));
        return;
    }
#endif
    DiagnosticLog::instance().open(utf8ToUtf16(VELTRANO_DEV_LOG_PATH));
}

}  // namespace veltrano
