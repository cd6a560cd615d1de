#include "check/connection_probe.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include "check/check_user_agent.h"
#include "common/http_fetch.h"
#include "common/request_proxy.h"
#include "downloader/downloader.h"
#include "transport/connection_policy.h"
#include "transport/curl_handles.h"
#include "transport/http_library.h"

namespace veltrano::tools {

namespace {

constexpr int kPollMs = 100;

struct ProbeRequest {
    CurlEasy handle;
    CurlSlist headers;
    RedirectGuard redirects;
    bool answered = false;  // body data arrived, or the transfer ended
    int result = -1;        // libcurl's result once the transfer ended
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

// The first body bytes show that the answer's headers are in: the transfer
// is paused there, so its connection stays open and busy on the server.
size_t onBody(char*, size_t, size_t, void* target) {
    static_cast<ProbeRequest*>(target)->answered = true;
    return CURL_WRITEFUNC_PAUSE;
}

// Removes every handle from the multi handle before anything is cleaned up.
struct MultiSession {
    CurlMulti multi{curl_multi_init()};
    std::vector<std::unique_ptr<ProbeRequest>> requests;

    ~MultiSession() {
        for (auto& request : requests) curl_multi_remove_handle(multi.get(), request->handle.get());
    }
};

}  // namespace

ConnectionProbe probeConnections(const ProbeSettings& settings) {
    MultiSession session;
    if (!session.multi) throw std::runtime_error("libcurl cannot start a multi transfer");
    const long timeoutMs = static_cast<long>(settings.timeout.count() * 1000);
    for (const std::string& range : settings.ranges) {
        auto request = std::make_unique<ProbeRequest>();
        request->handle.reset(curl_easy_init());
        request->headers.reset(curl_slist_append(nullptr, kCheckUserAgentLine));
        if (!request->handle || !request->headers) throw std::bad_alloc();
        CURL* h = request->handle.get();
        curl_easy_setopt(h, CURLOPT_URL, settings.url.c_str());
        // The installer's own limits: http and https, never back from https to http.
        applyConnectionPolicy(h, request->redirects);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, request->headers.get());
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kRangedRequestMaxRedirects);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(request.get()));
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, request->errorBuffer);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        applyToolProxy(h, settings.url);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, 5000L));
        // Each request on a connection of its own, as each worker has.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        trustOnly(h, settings.caFile);
        // Every connection makes its own handshake, so each can tell the
        // certificate's expiry, whichever answers.
        if (settings.certificateInfo) curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
        session.requests.push_back(std::move(request));
        curl_multi_add_handle(session.multi.get(), h);
    }

    CURLM* multi = session.multi.get();
    const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            for (auto& request : session.requests) {
                if (request->handle.get() != message->easy_handle) continue;
                request->answered = true;
                request->result = message->data.result;
            }
        }
        bool waiting = false;
        for (const auto& request : session.requests) waiting = waiting || !request->answered;
        if (!waiting || running == 0 || std::chrono::steady_clock::now() >= deadline) break;
        curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    }

    ConnectionProbe probe;
    probe.opened = static_cast<int>(session.requests.size());
    for (const auto& request : session.requests) {
        long status = 0;
        curl_easy_getinfo(request->handle.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status == 0) {
            // No answer: the connection, TLS or the time-out failed.
            if (probe.failedCode == 0) {
                const auto code =
                    static_cast<CURLcode>(request->result > 0 ? request->result : CURLE_OPERATION_TIMEDOUT);
                probe.failedCode = code;
                probe.failedError = request->redirects.refusedDowngrade() ? kDowngradeRefused
                                    : request->errorBuffer[0]             ? request->errorBuffer
                                                                          : curl_easy_strerror(code);
            }
            continue;
        }
        ++probe.answered;
        if (settings.certificateInfo && !probe.certificateDaysLeft)
            probe.certificateDaysLeft = certificateDaysLeft(request->handle.get());
        if (status == 503 || status == 429) {
            ++probe.refused;
            if (probe.refusedStatus == 0) probe.refusedStatus = status;
        } else {
            ++probe.accepted;
        }
    }
    return probe;
}

}  // namespace veltrano::tools
