#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <vector>

namespace veltrano::test {

// What one GET brought back.
struct CurlAnswer {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased, of the last response
    CURLcode result = CURLE_OK;

    std::string header(const std::string& name) const;
};

// One GET as the installer makes it: its own header lines ("name:value"), a
// range given to libcurl as "first-last". pathAsIs sends dot segments
// unchanged. Call prepareHttpClientForLoopbackTests() first.
CurlAnswer curlGet(const std::string& url, const std::vector<std::string>& headerLines = {},
                   const std::string& range = "", bool pathAsIs = false);

}  // namespace veltrano::test
