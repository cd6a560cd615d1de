#include "downloader/server_list.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <unordered_set>

#include "transport/curl_handles.h"

namespace veltrano {

namespace {

std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// One part of a parsed address; empty when it has none.
std::string part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text) return {};
    const std::unique_ptr<char, CurlTextFree> owned(text);
    return owned.get();
}

}  // namespace

std::string serverIdentity(const std::string& server) {
    const std::unique_ptr<CURLU, CurlUrlCleanup> url(curl_url());
    // As a transfer reads the address: a text without a scheme is guessed
    // (http for most hosts).
    if (!url || curl_url_set(url.get(), CURLUPART_URL, server.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK)
        return server;
    std::string path = part(url.get(), CURLUPART_PATH);
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Separated by characters an address cannot hold unencoded, so that no
    // two different addresses make the same key.
    return lowerCase(part(url.get(), CURLUPART_SCHEME)) + '\n' + part(url.get(), CURLUPART_USER) + '\n' +
           part(url.get(), CURLUPART_PASSWORD) + '\n' + lowerCase(part(url.get(), CURLUPART_HOST)) + '\n' +
           part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) + '\n' + path + '\n' +
           part(url.get(), CURLUPART_QUERY) + '\n' + part(url.get(), CURLUPART_FRAGMENT);
}

std::vector<std::string> distinctServers(const std::vector<std::string>& servers) {
    std::vector<std::string> distinct;
    std::unordered_set<std::string> seen;
    for (const std::string& server : servers)
        if (seen.insert(serverIdentity(server)).second) distinct.push_back(server);
    return distinct;
}

}  // namespace veltrano
