#include "exchange/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "transport/connection_policy.h"
#include "transport/curl_handles.h"
#include "transport/http_library.h"
#include "transport/proxy_scheme_memory.h"
#include "transport/proxy_settings.h"

namespace veltrano {

namespace {

// Below one byte per second for the stall time, a request counts as stalled.
constexpr long kLowSpeedLimit = 1;

long seconds(std::chrono::seconds duration) { return static_cast<long>(duration.count()); }

// Appends exactly the bytes given. A body that refuses them (past its limit,
// or out of memory) reports fewer bytes, which makes libcurl end the transfer with a write
// error instead of returning success with an incomplete body.
size_t writeBody(char* data, size_t size, size_t count, void* target) {
    auto& body = *static_cast<ResponseBody*>(target);
    const size_t bytes = size * count;
    try {
        return body.take(std::string_view(data, bytes)) ? bytes : 0;
    } catch (...) {
        return 0;
    }
}

int watchCancel(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}

bool append(CurlSlist& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (!grown) return false;
    // The head of the list changes only with its first line.
    if (!list) list.reset(grown);
    return true;
}

// What the answer on `h` said of itself.
ResponseHead responseHead(CURL* h) {
    ResponseHead head;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &head.status);
    const char* text = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &text) == CURLE_OK && text) head.contentType = text;
    text = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &text) == CURLE_OK && text) head.redirectUrl = text;
#if LIBCURL_VERSION_NUM >= 0x075300
    // The last answer's (not a proxy's CONNECT answer's).
    curl_header* date = nullptr;
    if (curl_easy_header(h, "Date", 0, CURLH_HEADER, -1, &date) == CURLHE_OK && date && date->value)
        head.date = date->value;
#endif
    return head;
}

int perform(const std::string& url, const std::vector<std::string>& headerLines, const ProxySettings& proxy,
            ResponseBody& body, std::string& errorText, const std::stop_token& cancel,
            const RequestLimits& limits, HttpRequestReport* report) {
    errorText.clear();
    if (report) *report = {};
    CurlSlist headers;
    for (const std::string& line : headerLines) {
        if (!append(headers, line.c_str())) return CURLE_OUT_OF_MEMORY;
    }
    if (!append(headers, kRequestUserAgentLine) || !append(headers, kHttpRequestNoExpectLine))
        return CURLE_OUT_OF_MEMORY;

    char errorBuffer[CURL_ERROR_SIZE];
    errorBuffer[0] = '\0';

    CURLcode result = CURLE_OK;
    {
        // Its own scope: the handle is released before the header list.
        CurlEasy handle(curl_easy_init());
        if (!handle) return CURLE_BAD_FUNCTION_ARGUMENT;
        CURL* h = handle.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&body));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        RedirectGuard redirects;
        applyConnectionPolicy(h, redirects);
        useTrustOfRun(h);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds(limits.connect));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds(limits.stall));
        curl_easy_setopt(h, CURLOPT_TIMEOUT, seconds(limits.whole));
        // The request runs on the workflow thread; signals cannot reach it safely.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Only a proxy of mode kManual counts here; anything else goes direct.
        const bool viaProxy = proxy.mode == ProxySettings::kManual && !proxy.host.empty();
        applyProxySettings(h, viaProxy ? proxy : ProxySettings{});
        if (cancel.stop_possible()) {
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &watchCancel);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&cancel));
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        }
        result = curl_easy_perform(h);
        if (viaProxy) learnProxyScheme(h, proxy);
        if (report) {
            report->proxyRefused = viaProxy && endedAtProxyRefusal(h);
            report->head = responseHead(h);
        }
    }
    headers.reset();

    if (result != CURLE_OK) {
        errorText = errorBuffer;
    } else {
        errorText.clear();
    }
    return result;
}

}  // namespace

bool ResponseBody::take(std::string_view bytes) {
    if (bytes.size() > limit - std::min(limit, text.size())) {
        overflowed = true;
        return false;
    }
    text.append(bytes);
    return true;
}

int httpRequest(const std::string& url, const std::vector<std::string>& headerLines, ProxySettings proxy,
                ResponseBody& body, std::string& errorText, std::stop_token cancel,
                const RequestLimits& limits, HttpRequestReport* report) {
    try {
        return perform(url, headerLines, proxy, body, errorText, cancel, limits, report);
    } catch (...) {
        // Only the texts built here can throw, and only for want of memory.
        errorText.clear();
        return CURLE_OUT_OF_MEMORY;
    }
}

}  // namespace veltrano
