/*
 * Ties each libcurl resource to a unique_ptr that releases it with the matching libcurl call.
 */
#pragma once

#include <curl/curl.h>

#include <memory>

namespace veltrano {

// libcurl handles and lists owned like any other resource.
struct CurlEasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiCleanup {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlSlistCleanup {
    // Frees the whole chain, so the pointer must own the head of the list.
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistCleanup>;

}  // namespace veltrano
