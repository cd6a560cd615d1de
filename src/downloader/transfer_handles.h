#pragma once

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "transport/connection_policy.h"
#include "transport/curl_handles.h"

namespace veltrano {

// A transfer attempt's libcurl handles: one easy handle and header list per
// worker and the multi handle. tearDown (also run by the destructor) removes
// the easy handles from the multi handle before anything is cleaned up. The
// worker handles stay known after it, as the keys of finished transfers.
class TransferHandles {
public:
    TransferHandles() : multi_(curl_multi_init()) {
        if (!multi_) throw std::runtime_error("curl_multi_init failed");
    }
    ~TransferHandles() { tearDown(); }
    TransferHandles(const TransferHandles&) = delete;
    TransferHandles& operator=(const TransferHandles&) = delete;

    CURL* addWorker() {
        CurlEasy easy(curl_easy_init());
        if (!easy) throw std::runtime_error("curl_easy_init failed");
        redirectGuards_.push_back(std::make_unique<RedirectGuard>());
        easyHandles_.push_back(std::move(easy));
        workerHandles_.push_back(easyHandles_.back().get());
        return workerHandles_.back();
    }
    // The redirect guard of the worker handle added last.
    RedirectGuard& lastRedirectGuard() { return *redirectGuards_.back(); }
    curl_slist* addHeaderList(CurlSlist list) {
        headerLists_.push_back(std::move(list));
        return headerLists_.back().get();
    }

    CURLM* multi() const { return multi_.get(); }
    const std::vector<CURL*>& workerHandles() const { return workerHandles_; }

    void tearDown() {
        for (auto& easy : easyHandles_)
            if (multi_) curl_multi_remove_handle(multi_.get(), easy.get());
        easyHandles_.clear();
        headerLists_.clear();
        redirectGuards_.clear();
        multi_.reset();
    }

private:
    CurlMulti multi_;
    std::vector<CurlEasy> easyHandles_;
    std::vector<CURL*> workerHandles_;
    std::vector<CurlSlist> headerLists_;
    std::vector<std::unique_ptr<RedirectGuard>> redirectGuards_;
};

}  // namespace veltrano
