/*
 * Builds the access log's JSON lines, appends them to the log file, and answers the installers'
 * run reports. A report carries its data in the query of its target, so the answer itself stores
 * nothing: the data is kept when the same request is written as an AccessRecord, whose query is
 * split into the fields of kRunReportFields.
 */
#include "serve/access_log.h"

#include <stdexcept>

#include "common/json_text.h"

namespace veltrano::tools {

namespace {

// Without a question mark find() gives npos, and substr() then keeps the whole target.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The raw value of the first `name=` of a query, empty without one.
std::string_view queryValue(std::string_view query, std::string_view name) {
    // The last pair ends at query.size(), which puts `at` one past it and ends the loop. For ms in
    // run=7&ms=120 the pairs are 0 to 5 and 6 to 12, and the result is 120.
    for (size_t at = 0; at <= query.size();) {
        const size_t end = std::min(query.find('&', at), query.size());
        const std::string_view pair = query.substr(at, end - at);
        // The size test keeps the index in range, and the = must follow directly, so ms does not
        // match ms_download=5.
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

// A field that was not sent and one sent empty both become an empty JSON string.
std::string optionalText(const std::optional<std::string>& value) {
    return jsonStringOfBytes(value.value_or(""));
}

}  // namespace

std::string accessLogLine(const AccessRecord& record, std::time_t now) {
    std::tm utc{};
    // UTC, which is what makes the fixed +00:00 in the format true.
    gmtime_r(&now, &utc);
    char time[40];
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    const std::string_view target = record.target;
    const size_t question = target.find('?');
    const std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    std::string line = "{\"time\":\"";
    line += time;
    line += "\",\"client\":" + jsonStringOfBytes(record.client) +
            ",\"method\":" + jsonStringOfBytes(record.method) +
            ",\"path\":" + jsonStringOfBytes(pathOf(target)) + ",\"query\":{";
    for (size_t i = 0; i < kRunReportFields.size(); ++i) {
        if (i) line += ',';
        line +=
            jsonString(kRunReportFields[i]) + ":" + jsonStringOfBytes(queryValue(query, kRunReportFields[i]));
    }
    line += "},\"status\":" + std::to_string(record.status) + ",\"bytes\":" + std::to_string(record.bytes) +
            ",\"partnerId\":" + optionalText(record.partnerId) +
            ",\"product\":" + optionalText(record.product) +
            ",\"user_agent\":" + optionalText(record.userAgent) + "}\n";
    return line;
}

AccessLog::AccessLog(const std::filesystem::path& path) : out_(path, std::ios::app | std::ios::binary) {
    if (!out_.is_open()) throw std::runtime_error("cannot open the access log " + path.string());
}

void AccessLog::write(const AccessRecord& record) {
    const std::string line = accessLogLine(record, std::time(nullptr));
    // Whole lines, at once: a reader of a growing log never sees half of one.
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
}

// An empty `reportPath` turns the reports off. Path and method must match exactly, including case.
std::optional<HttpAnswer> reportAnswer(const RequestHead& request, std::string_view reportPath) {
    if (reportPath.empty() || pathOf(request.target) != reportPath) return std::nullopt;
    if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
    HttpAnswer answer;
    answer.status = 204;
    // Keeps caches from answering a repeated report themselves, which would leave it out of this
    // server's log.
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

}  // namespace veltrano::tools
