#include "common/http_fetch.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <new>
#include <string_view>

#include "common/request_proxy.h"
#include "transport/connection_policy.h"

namespace veltrano::tools {

namespace {

struct Transfer {
    FetchResult& result;
    std::size_t maxBodyBytes;
    std::size_t headerBytes = 0;
};

size_t onHeader(char* data, size_t size, size_t count, void* target) {
    auto& transfer = *static_cast<Transfer*>(target);
    const size_t bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each response of a redirect chain (and an interim 1xx) starts anew.
    if (line.substr(0, 5) == "HTTP/") {
        transfer.result.headerLines.clear();
        transfer.headerBytes = 0;
    }
    // headerBytes never passes kMaxHeaderBytes, so the subtraction cannot wrap. A line that does
    // not fit is dropped on its own: with 65,500 of 65,536 bytes used, a line of 40 is skipped,
    // yet a later one of 20 is still kept. The blank line that ends a header block is not stored.
    if (!line.empty() && line.size() <= kMaxHeaderBytes - transfer.headerBytes) {
        transfer.headerBytes += line.size();
        transfer.result.headerLines.emplace_back(line);
    }
    // The full count is returned even for a dropped line, because libcurl aborts the transfer when
    // a callback reports any other number.
    return bytes;
}

size_t onBody(char* data, size_t size, size_t count, void* target) {
    auto& transfer = *static_cast<Transfer*>(target);
    const size_t bytes = size * count;
    // The body never exceeds maxBodyBytes, so the room left cannot wrap below zero, while adding
    // the two sizes first could overflow. A body of exactly the limit passes; with a limit of 0
    // the first byte ends the transfer.
    if (bytes > transfer.maxBodyBytes - transfer.result.body.size()) {
        transfer.result.bodyTooLarge = true;
        // A count other than the one offered makes libcurl stop with CURLE_WRITE_ERROR, which get
        // recognises together with bodyTooLarge. The piece that went over is not stored, not even
        // in part.
        return 0;
    }
    transfer.result.body.append(data, bytes);
    return bytes;
}

// "Jan  1 00:00:00 2030 GMT" (OpenSSL) or "2030-01-01 00:00:00 GMT" (other
// TLS libraries), always UTC.
std::optional<std::time_t> parseCertificateTime(const std::string& text) {
    for (const char* format : {"%b %d %H:%M:%S %Y", "%Y-%m-%d %H:%M:%S"}) {
        // Each format starts from a cleared tm, so fields filled by a failed attempt do not reach
        // the next one.
        std::tm tm{};
        // strptime stops after the year or the seconds and leaves the trailing " GMT" unread.
        // timegm takes the fields as UTC, where mktime would apply the local time zone.
        if (strptime(text.c_str(), format, &tm)) return timegm(&tm);
    }
    return std::nullopt;
}

}  // namespace

void trustOnly(CURL* handle, const std::string& caFile) {
    if (caFile.empty()) return;
    curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    // libcurl also reads the system's folder of certificates unless told not to.
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
}

std::optional<int> certificateDaysLeft(CURL* handle) {
    // The server's own certificate is the first of the chain.
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1) {
        return std::nullopt;
    }
    constexpr std::string_view kExpire = "Expire date:";
    for (curl_slist* field = info->certinfo[0]; field; field = field->next) {
        std::string_view text(field->data);
        if (text.substr(0, kExpire.size()) != kExpire) continue;
        auto expiry = parseCertificateTime(std::string(text.substr(kExpire.size())));
        if (!expiry) return std::nullopt;
        // Rounding down keeps an expired certificate negative: 12 hours past expiry is -0.5 and
        // gives -1, where a plain cast would give 0. With 36 hours left the result is 1.
        return static_cast<int>(std::floor(std::difftime(*expiry, std::time(nullptr)) / 86400.0));
    }
    return std::nullopt;
}

bool speaksTls(const std::string& hostPort, std::chrono::seconds timeout) {
    CurlEasy handle(curl_easy_init());
    if (!handle) throw std::bad_alloc();
    CURL* h = handle.get();
    const std::string url = "https://" + hostPort + "/";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // libcurl stops once the connection and the TLS handshake are done, so the "/" in the address
    // is never asked for.
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    const CURLcode code = curl_easy_perform(h);
    // A certificate that fails to verify still proves that the other side answered in TLS. Other
    // failures, such as a refused connection or a timeout, count as no.
    return code == CURLE_OK || code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_ISSUER_ERROR;
}

std::string hostPortOf(const std::string& url) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.size() < scheme.size() || strncasecmp(url.c_str(), scheme.data(), scheme.size()) != 0)
            continue;
        const std::size_t end = url.find_first_of("/?#", scheme.size());
        return url.substr(scheme.size(), end == std::string::npos ? std::string::npos : end - scheme.size());
    }
    return {};
}

HttpFetcher::HttpFetcher() : handle_(curl_easy_init()) {
    if (!handle_) throw std::bad_alloc();
}

FetchResult HttpFetcher::get(const FetchRequest& request) {
    FetchResult result;
    Transfer transfer{result, request.limits.maxBodyBytes};
    CurlSlist headers;
    for (const std::string& line : request.headerLines) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        if (!headers) headers.reset(grown);
    }
    char errorBuffer[CURL_ERROR_SIZE];
    errorBuffer[0] = '\0';

    CURL* h = handle_.get();
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // The installer's own limits: http and https, never back from https to http.
    RedirectGuard redirects;
    applyConnectionPolicy(h, redirects);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    applyToolProxy(h, request.url);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.timeout.count() * 1000));
    curl_easy_setopt(
        h, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::min(request.limits.connectTimeout, request.limits.timeout).count() * 1000));
    if (request.limits.maxRedirects > 0) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.limits.maxRedirects);
    }
    if (!request.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, request.range.c_str());
    trustOnly(h, request.caFile);
    if (request.certificateInfo) curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);

    const CURLcode code = curl_easy_perform(h);
    // The buffer goes with this call; the handle lives on.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // A body cut off at the limit is reported as such, not as a write error.
    result.curlCode = result.bodyTooLarge && code == CURLE_WRITE_ERROR ? CURLE_OK : code;
    if (code != CURLE_OK)
        result.error = redirects.refusedDowngrade() ? kDowngradeRefused
                       : errorBuffer[0]             ? errorBuffer
                                                    : curl_easy_strerror(code);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    if (request.certificateInfo) result.certificateDaysLeft = certificateDaysLeft(h);
    // So does the redirect guard, once the certificate was read (setting the
    // option drops libcurl's certificate information).
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, nullptr);
    return result;
}

std::optional<std::string> headerValue(const std::vector<std::string>& headerLines, std::string_view name) {
    for (const std::string& line : headerLines) {
        const std::size_t colon = line.find(':');
        // The colon must stand right after the name, so "Content" does not match "Content-Length:
        // 5". This also rejects a line without a colon and ensures that the comparison has enough
        // characters to read.
        if (colon != name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
        const std::size_t first = line.find_first_not_of(" \t", colon + 1);
        // A header that is present but blank gives an empty string, distinct from the nullopt of a
        // missing one.
        if (first == std::string::npos) return std::string();
        const std::size_t last = line.find_last_not_of(" \t");
        // For "ETag: abc " first is 6 and last is 8, so 3 characters are returned.
        return line.substr(first, last - first + 1);
    }
    return std::nullopt;
}

}  // namespace veltrano::tools
