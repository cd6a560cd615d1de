#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "transport/curl_handles.h"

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
    std::string caFile;            // the only trusted authorities; empty: the system's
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

// Makes a handle trust the authorities in `caFile` only, as an installer
// given a CA file does: neither the system's bundle nor its folder of
// certificates. Nothing for an empty path.
void trustOnly(CURL* handle, const std::string& caFile);

// Whole days left on the server certificate of a handle's last transfer made
// with CURLOPT_CERTINFO (negative once expired); nothing without one.
std::optional<int> certificateDaysLeft(CURL* handle);

// Whether the server at `hostPort` (host[:port], port 443 without one) speaks
// TLS: a handshake with it succeeds, or fails only because its certificate
// does not verify. For telling a publisher that asked with http why the
// answer makes no sense. Sends no request.
bool speaksTls(const std::string& hostPort, std::chrono::seconds timeout);

// The host[:port] of an http or https address; empty for anything else.
std::string hostPortOf(const std::string& url);

// The value of the first header line named `name` (compared without regard
// to case), leading and trailing blanks removed.
std::optional<std::string> headerValue(const std::vector<std::string>& headerLines, std::string_view name);

}  // namespace veltrano::tools
