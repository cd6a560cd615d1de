#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "serve/http_answer.h"
#include "serve/http_request_head.h"

namespace veltrano::tools {

// The fields of an installer's run report, in the order it sends them: the
// "query" object of every access-log line holds each of them (empty when the
// request has none), as sent, still percent-encoded, as nginx's $arg_NAME.
inline constexpr std::array<std::string_view, 13> kRunReportFields{
    "run",   "partner", "product", "vid",    "version", "outcome",    "code",
    "bytes", "resumed", "proxy",   "mirror", "ms",      "ms_download"};

// One answered request as the access log tells it.
struct AccessRecord {
    std::string client;  // the client's address
    std::string method;  // "-" for a request that could not be read
    std::string target;  // path and query as requested
    int status = 0;
    std::int64_t bytes = 0;  // body bytes of the answer
    std::optional<std::string> partnerId;
    std::optional<std::string> product;
    std::optional<std::string> userAgent;
};

// One JSON object on one line (with its newline), the same as the shipped
// nginx configuration writes:
//   {"time":"2027-01-04T11:52:24+00:00","client":"127.0.0.1","method":"GET",
//    "path":"/report","query":{"run":"...",...},"status":204,"bytes":0,
//    "partnerId":"...","product":"...","user_agent":"..."}
// Texts from the request are written whatever bytes they hold.
std::string accessLogLine(const AccessRecord& record, std::time_t now);

// Appends accessLogLine of each request to a file, one write per line.
class AccessLog {
public:
    // Throws std::runtime_error when the file cannot be opened for appending.
    explicit AccessLog(const std::filesystem::path& path);
    void write(const AccessRecord& record);

private:
    std::ofstream out_;
};

// The answer to an installer's run report: 204, nothing behind it. Nothing
// when `request` is not a GET or HEAD of `reportPath` (with any query).
std::optional<HttpAnswer> reportAnswer(const RequestHead& request, std::string_view reportPath);

}  // namespace veltrano::tools
