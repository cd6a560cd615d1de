#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace veltrano::tools {

// What veltrano-serve answers by: the request line and the few header fields
// it reads. Every other field is counted and dropped, never stored.
struct RequestHead {
    std::string method;
    std::string target;
    int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    // A field sent on several lines reads as its values joined by ", ", as
    // HTTP combines them (and a cache keying on it sees it).
    std::optional<std::string> product;
    std::optional<std::string> range;
    std::optional<std::string> ifRange;
    std::optional<std::string> ifNoneMatch;
    std::optional<std::string> ifModifiedSince;
    // For the access log only.
    std::optional<std::string> partnerId;
    std::optional<std::string> userAgent;
};

// Limits on one request, so that no client can make the server hold more
// than a few tens of kilobytes for it.
struct RequestLimits {
    std::uint32_t headBytes = 32 * 1024;  // request line and header fields
    std::size_t fieldCount = 100;
    std::uint64_t bodyBytes = 64 * 1024;  // a GET's body is read and dropped
};

// Beast's HTTP/1 request parser keeping only a RequestHead. Too many header
// fields, like too many head bytes, fail with http::error::header_limit; a
// body above the limit with http::error::body_limit. One parser reads one
// request; bytes after it (a pipelined request) stay in the caller's buffer.
class RequestHeadParser : public boost::beast::http::basic_parser<true> {
public:
    explicit RequestHeadParser(const RequestLimits& limits);

    const RequestHead& head() const { return head_; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         error_code&) override;
    void on_response_impl(int, string_view, int, error_code&) override;
    void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    RequestHead head_;
    std::size_t fieldLimit_;
    std::size_t fields_ = 0;
};

}  // namespace veltrano::tools
