/*
 * Fills a RequestHead from the callbacks Beast makes while it parses: the request line first, then
 * each header field in turn. An error set in a callback ends the parsing and reaches the caller of
 * the read.
 */
#include "serve/http_request_head.h"

#include <boost/beast/http/error.hpp>

namespace veltrano::tools {

namespace http = boost::beast::http;

namespace {

// Two lines with a and b give "a, b". A field sent empty becomes an empty string, distinct from
// one not sent.
void combine(std::optional<std::string>& field, boost::beast::string_view value) {
    if (field) {
        *field += ", ";
    } else {
        field.emplace();
    }
    field->append(value.data(), value.size());
}

}  // namespace

RequestHeadParser::RequestHeadParser(const RequestLimits& limits) : fieldLimit_(limits.fieldCount) {
    header_limit(limits.headBytes);
    body_limit(limits.bodyBytes);
}

void RequestHeadParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                        error_code&) {
    head_.method.assign(method.data(), method.size());
    head_.target.assign(target.data(), target.size());
    head_.version = version;
}

// The base class demands this override, though a request parser has no response line to report.
void RequestHeadParser::on_response_impl(int, string_view, int, error_code& ec) {
    ec = http::error::bad_version;
}

void RequestHeadParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
    // Counts fields that are not kept as well; with a limit of 100 the 101st fails.
    if (++fields_ > fieldLimit_) {
        ec = http::error::header_limit;
        return;
    }
    const std::pair<const char*, std::optional<std::string>*> kept[] = {
        {"product", &head_.product},
        {"range", &head_.range},
        {"if-range", &head_.ifRange},
        {"if-none-match", &head_.ifNoneMatch},
        {"if-modified-since", &head_.ifModifiedSince},
        {"partnerid", &head_.partnerId},
        {"user-agent", &head_.userAgent}};
    for (const auto& [keptName, field] : kept) {
        if (boost::beast::iequals(name, keptName)) return combine(*field, value);
    }
}

}  // namespace veltrano::tools
