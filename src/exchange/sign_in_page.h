#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "exchange/http_request.h"

namespace veltrano {

// The distribution request was answered by a network's sign-in page (a
// captive portal, as hotels and airports run) instead of the distribution
// server: the user has to sign in to the network first. what() names the
// cause for the log.
class SignInRequired : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why the answer to a request for `askedUrl` is a sign-in page, or nothing
// when it does not look like one. Asked only about a body that is not a JSON
// document. A sign-in page is
// - a redirection (3xx) to another host than the one asked, or
// - an HTML page (by its Content-Type or its first bytes, looksLikeHtmlPage)
//   sent as success (2xx), or
// - any answer with status 511 (Network Authentication Required).
// An error status with an HTML page (404, 500, ...) is the server's own
// error, not a sign-in page.
std::optional<std::string> signInPageCause(const ResponseHead& head, const std::string& askedUrl,
                                           std::string_view body);

}  // namespace veltrano
