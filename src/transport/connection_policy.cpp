#include "transport/connection_policy.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "support/diagnostic_log.h"
#include "transport/curl_handles.h"
#include "transport/run_trust.h"

namespace veltrano {

namespace {

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The scheme libcurl reads in `url`, lower-cased; nothing when it cannot
// read the text as an address. `flags` as for curl_url_set.
std::optional<std::string> schemeOf(const std::string& url, unsigned int flags) {
    const std::unique_ptr<CURLU, CurlUrlCleanup> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    const std::unique_ptr<char, CurlTextFree> owned(text);
    return lowerCase(owned.get());
}

std::optional<std::string> leadingScheme(std::string_view text) {
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !isLetter(text[0])) return std::nullopt;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return lowerCase(text.substr(0, i));
        if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

// The authorities of a development copy; empty in every release program.
std::mutex testAuthoritiesMutex;
std::string testAuthorities;

// VELTRANO_CA_FILE's authorities; empty where a build compiles in none.
std::string compiledAuthorities;

std::string testAuthoritiesFile() {
    std::lock_guard lock(testAuthoritiesMutex);
    return testAuthorities;
}

}  // namespace

bool namesOtherProtocol(const std::string& url) {
    // Read as a transfer reads it: a missing scheme is guessed, and schemes
    // this libcurl was built without are still named. A text libcurl cannot
    // read still names the scheme it begins with (RFC 3986: a letter, then
    // letters, digits, "+", "-" or ".", then a colon), such as a file: address
    // libcurl reads on Windows only.
    std::optional<std::string> scheme = schemeOf(url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (!scheme) scheme = leadingScheme(url);
    return scheme && *scheme != "http" && *scheme != "https";
}

void RedirectGuard::attach(CURL* handle) {
    handle_ = handle;
    secure_ = false;
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &RedirectGuard::onRequest);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, static_cast<void*>(this));
}

int RedirectGuard::onRequest(void* self, char*, char*, int, int) {
    auto& guard = *static_cast<RedirectGuard*>(self);
    long redirects = 0;
    char* scheme = nullptr;
    curl_easy_getinfo(guard.handle_, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_easy_getinfo(guard.handle_, CURLINFO_SCHEME, &scheme);
    const bool https = scheme && lowerCase(scheme) == "https";
    // A handle is reused for transfer after transfer: the first request of
    // each starts the chain afresh.
    if (redirects == 0) {
        guard.secure_ = https;
        guard.refused_ = false;
    } else if (guard.secure_ && !https) {
        guard.refused_ = true;
        logLine("%s", kDowngradeRefused);
        return CURL_PREREQFUNC_ABORT;
    } else {
        guard.secure_ = guard.secure_ || https;
    }
    return CURL_PREREQFUNC_OK;
}

void applyConnectionPolicy(CURL* handle, RedirectGuard& guard) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    // The step down from https to http is the guard's to refuse, from the
    // first address as from any later one, so that it is named as such.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    guard.attach(handle);

    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    const std::string authorities = testAuthoritiesFile();
    if (!authorities.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, authorities.c_str());
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    } else {
        std::lock_guard lock(testAuthoritiesMutex);
        if (!compiledAuthorities.empty()) {
            curl_blob blob{compiledAuthorities.data(), compiledAuthorities.size(), CURL_BLOB_COPY};
            curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
            curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        }
    }
}

void trustOnlyCompiledAuthorities(std::string pem) {
    std::lock_guard lock(testAuthoritiesMutex);
    compiledAuthorities = std::move(pem);
}

void useTrustOfRun(CURL* handle) {
    {
        std::lock_guard lock(testAuthoritiesMutex);
        // The compiled-in authorities reach each handle as a blob (a few
        // certificates, quick to load): a store of the run's would put the
        // system's authorities in their place, so only the sessions are shared.
        if (testAuthorities.empty() && !compiledAuthorities.empty()) {
            shareSessionsOfRun(handle, compiledAuthorities);
            return;
        }
    }
    shareTrustOfRun(handle, testAuthoritiesFile());
}

void trustOnlyTestAuthorities(const std::string& pemFile) {
    std::lock_guard lock(testAuthoritiesMutex);
    testAuthorities = pemFile;
    forgetTrustOfRun();
}

}  // namespace veltrano
