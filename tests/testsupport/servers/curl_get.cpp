/*
 * Makes one blocking GET with libcurl and gathers the outcome in a CurlAnswer. curlGet passes the
 * answer's address to both callbacks, which fill body and headers while curl_easy_perform runs;
 * result and status are set once it has returned.
 */
#include "testsupport/servers/curl_get.h"

#include <algorithm>
#include <cctype>

namespace veltrano::test {

namespace {

// libcurl may deliver the body in many pieces, so each is appended. Returning a number other than
// size * count would make it abort the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* target) {
    static_cast<CurlAnswer*>(target)->body.append(data, size * count);
    return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* target) {
    auto* answer = static_cast<CurlAnswer*>(target);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A status line begins another response, for instance after 100 Continue, so the headers of
    // the earlier one are dropped.
    if (line.rfind("HTTP/", 0) == 0) {
        answer->headers.clear();
    } else if (std::size_t colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::size_t start = line.find_first_not_of(' ', colon + 1);
        // A repeated name keeps its last value. "ETag:  x" is stored under etag as x, "ETag:" as
        // an empty string.
        answer->headers[name] = start == std::string::npos ? "" : line.substr(start);
    }
    return size * count;
}

}  // namespace

std::string CurlAnswer::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

CurlAnswer curlGet(const std::string& url, const std::vector<std::string>& headerLines,
                   const std::string& range, bool pathAsIs) {
    CurlAnswer answer;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& line : headerLines) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (pathAsIs) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // A failed transfer does not throw; result keeps the code. The header list must live until
    // here, as libcurl does not copy it.
    answer.result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return answer;
}

}  // namespace veltrano::test
