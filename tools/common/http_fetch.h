#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "downloader/curl_handles.h"

namespace veltrano::tools {

// One GET and how far it may go. Every request is bounded in time and bytes,
// so that no answer, however slow, large or malformed, can hold a check or
// exhaust its memory.
struct FetchLimits {
    std::chrono::seconds timeout{30};  // the whole exchange, connecting included
    std::chrono::seconds connectTimeout{5};
    std::size_t maxBodyBytes = 0;  // a longer body ends the transfer
    long maxRedirects = 0;         // redirects followed; 0 follows none
};

struct FetchRequest {
    std::string url;
    std::vector<std::string> headerLines;  // complete lines, sent in order
    std::string range;                     // "first-last", or empty for the whole resource
    FetchLimits limits;
    std::string caFile;            // trusted certificates; empty: the system's
    bool certificateInfo = false;  // ask for the server certificate's expiry
};

struct FetchResult {
    int curlCode = 0;           // libcurl's result; 0 when an HTTP exchange completed
    std::string error;          // libcurl's message when curlCode is not 0
    bool bodyTooLarge = false;  // the body passed maxBodyBytes and was cut off
    long status = 0;            // HTTP status of the last response; 0 without one
    // Header lines of the last response without line ends, status line first,
    // at most kMaxHeaderBytes of them.
    std::vector<std::string> headerLines;
    std::string body;  // at most maxBodyBytes
    // Whole days the server's certificate has left (negative once expired),
    // when certificateInfo was asked for on an https connection.
    std::optional<int> certificateDaysLeft;
};

// Most header bytes kept of one response.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Plain GET requests over http and https only (redirects too), direct,
// without any proxy from the environment. One fetcher keeps its connection
// open between requests to the same server. Not for use by two threads at
// once; throws nothing but std::bad_alloc.
class HttpFetcher {
public:
    HttpFetcher();
    FetchResult get(const FetchRequest& request);

private:
    CurlEasy handle_;
};

// The value of the first header line named `name` (compared without regard
// to case), leading and trailing blanks removed.
std::optional<std::string> headerValue(const std::vector<std::string>& headerLines, std::string_view name);

}  // namespace veltrano::tools
