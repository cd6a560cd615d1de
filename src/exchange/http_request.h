#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/request_limits.h"
#include "transport/proxy_settings.h"

namespace veltrano {

// What a request's answer said besides its body: the status code of the
// answer (0 without one), its Content-Type (empty without one) and, for a
// redirection, the address it points to, made absolute (empty otherwise).
// httpRequest follows no redirection; this is where a caller sees one.
struct ResponseHead {
    long status = 0;
    std::string contentType;
    std::string redirectUrl;
    std::string date;  // the "Date" header's value, as sent
};

// The empty Expect header httpRequest sends after the caller's own lines and
// its User-Agent line: it stops libcurl from sending "Expect: 100-continue".
inline constexpr char kHttpRequestNoExpectLine[] = "Expect:";

// What became of a request beyond its result code.
struct HttpRequestReport {
    // It went through a proxy that answered 407: the proxy wanted credentials
    // it did not get or did not accept (see endedAtProxyRefusal). The result
    // code is then 0 for an http address (the 407 is the answer) and an error
    // for an https one (the tunnel was refused).
    bool proxyRefused = false;
    // What the answer said of itself, as far as one came.
    ResponseHead head;
};

// Where httpRequest puts a response body: the bytes in `text`, up to `limit`
// of them. Bytes past the limit are refused, and `overflowed` says so.
struct ResponseBody {
    std::string text;
    std::size_t limit = std::string().max_size();
    bool overflowed = false;

    // Appends the bytes when they fit under the limit; false otherwise.
    bool take(std::string_view bytes);
};

// One blocking GET through libcurl's easy interface, over http or https
// (applyConnectionPolicy: no other scheme, certificates verified).
//
// headerLines are sent in order, followed by "User-Agent: Veltrano Downloader";
// libcurl's own "Expect:" header is suppressed. The proxy is used only when
// proxy.mode is kManual and proxy.host is not empty (applyProxySettings);
// otherwise the request goes direct, whatever the environment says. Redirects are not followed and
// the HTTP status is not looked at. Connecting, stalls and the whole request
// are bounded by `limits`; past a bound the request ends with
// CURLE_OPERATION_TIMEDOUT.
//
// Returns libcurl's result code: 0 when an HTTP exchange completed, whatever
// its status; then body holds the whole response body and errorText is empty.
// Otherwise body may hold part of a body, which must not be used, and
// errorText holds libcurl's message (empty when libcurl wrote none). A body
// that refuses bytes (past its limit) ends the transfer with a write error.
//
// cancel is watched during the transfer; once it is stopped the request ends
// promptly with CURLE_ABORTED_BY_CALLBACK.
//
// With a report, it says what the answer said of itself and what else became
// of the request.
//
// Throws nothing.
int httpRequest(const std::string& url, const std::vector<std::string>& headerLines, ProxySettings proxy,
                ResponseBody& body, std::string& errorText, std::stop_token cancel = {},
                const RequestLimits& limits = {}, HttpRequestReport* report = nullptr);

}  // namespace veltrano
