#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "workflow/proxy_settings.h"

namespace veltrano {

// libcurl's process-wide set-up (all features). Safe to call from any thread,
// any number of times: only the first call does the work.
void initHttpLibrary();

// The lines httpRequest sends after the caller's own: its user agent, and an
// empty Expect header, which stops libcurl from sending "Expect: 100-continue".
inline constexpr char kHttpRequestUserAgentLine[] = "User-Agent: Veltrano Downloader";
inline constexpr char kHttpRequestNoExpectLine[] = "Expect:";

// One blocking plain GET through libcurl's easy interface.
//
// headerLines are sent in order, followed by "User-Agent: Veltrano Downloader";
// libcurl's own "Expect:" header is suppressed. The proxy is used only when
// proxy.mode is 2 and proxy.host is not empty. Redirects are not followed and
// the HTTP status is not looked at. Connecting is bounded to 5 seconds; the
// transfer itself is not bounded.
//
// Returns libcurl's result code: 0 when an HTTP exchange completed, whatever
// its status; then body holds the whole response body and errorText is empty.
// Otherwise body may hold part of a body, which must not be used, and
// errorText holds libcurl's message (empty when libcurl wrote none). A body
// stream that stops accepting bytes ends the transfer with a write error.
//
// cancel, when given, is watched during the transfer; once it is set the
// request ends promptly with CURLE_ABORTED_BY_CALLBACK.
//
// Throws nothing.
int httpRequest(const std::string& url, const std::vector<std::string>& headerLines, ProxySettings proxy,
                std::ostream& body, std::string& errorText, const std::atomic<bool>* cancel = nullptr);

}  // namespace veltrano
