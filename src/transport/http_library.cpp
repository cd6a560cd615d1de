/*
 * Runs libcurl's global set-up behind a function-local once flag.
 */
#include "transport/http_library.h"

#include <curl/curl.h>

#include <mutex>

namespace veltrano {

void initHttpLibrary() {
    static std::once_flag once;
    // Concurrent callers block here until the running set-up has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace veltrano
