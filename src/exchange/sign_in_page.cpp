#include "exchange/sign_in_page.h"

#include <curl/curl.h>

#include <memory>

#include "transport/curl_handles.h"
#include "transport/html_page.h"

namespace veltrano {

namespace {

// The host of an address in lower case; empty when there is none.
std::string hostOf(const std::string& url) {
    const std::unique_ptr<CURLU, CurlUrlCleanup> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    char* text = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &text, 0) != CURLUE_OK || !text) return {};
    // curl_url_get hands over an allocated string, which this owner releases on return.
    const std::unique_ptr<char, CurlTextFree> owned(text);
    std::string host = owned.get();
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return host;
}

constexpr long kNetworkAuthenticationRequired = 511;

}  // namespace

std::optional<std::string> signInPageCause(const ResponseHead& head, const std::string& askedUrl,
                                           std::string_view body) {
    if (head.status >= 300 && head.status < 400 && !head.redirectUrl.empty()) {
        const std::string target = hostOf(head.redirectUrl);
        if (!target.empty() && target != hostOf(askedUrl))
            return "a redirect (" + std::to_string(head.status) + ") to another host, " + target;
        return std::nullopt;
    }
    if (head.status == kNetworkAuthenticationRequired)
        return std::string("status 511, network authentication required");
    if (head.status < 200 || head.status >= 300) return std::nullopt;
    if (isHtmlContentType(head.contentType))
        return "an HTML page (" + std::to_string(head.status) + ", Content-Type: " + head.contentType + ")";
    if (beginsLikeHtml(body.substr(0, kHtmlSniffBytes)))
        return "an HTML page (" + std::to_string(head.status) + ", it begins as one)";
    return std::nullopt;
}

}  // namespace veltrano
