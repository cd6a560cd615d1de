#include "exchange/report_sender.h"

#include <utility>

#include "exchange/http_request.h"
#include "support/diagnostic_log.h"

namespace veltrano {

namespace {

// A completed exchange, whatever its status, is a delivered report: the
// server's access log has it.
bool delivered(const std::string& url, const ProxySettings& proxy, std::stop_token cancel) {
    ResponseBody body;
    std::string errorText;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ReportSender::kTimeLimit);
    const RequestLimits limits{seconds, seconds, seconds};
    return httpRequest(url, {}, proxy, body, errorText, std::move(cancel), limits) == 0;
}

}  // namespace

ReportSender::~ReportSender() { finish(); }

void ReportSender::start(Delivery delivery) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return;
    started_ = true;
    deadline_ = std::chrono::steady_clock::now() + kTimeLimit;
    try {
        thread_ = std::thread(&ReportSender::send, this, std::move(delivery), cancel_.get_token());
    } catch (...) {
        // No thread, no report: the run goes on as without one.
        done_ = true;
    }
}

void ReportSender::finish() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!started_) return;
        ended_.wait_until(lock, deadline_, [this] { return done_; });
    }
    cancel_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void ReportSender::send(Delivery delivery, std::stop_token cancel) {
    const bool sent = delivered(delivery.address + "?" + delivery.query, delivery.proxy, cancel);
    logLine("run report %s", sent ? "sent" : "not sent");
    if (delivery.store) {
        if (!sent) {
            delivery.store->keep(delivery.run, delivery.query);
        } else if (delivery.sendKept) {
            // The network that carried this one carries the earlier ones.
            for (const PendingReports::Kept& kept : delivery.store->kept()) {
                if (cancel.stop_requested()) break;
                if (!delivered(delivery.address + "?" + kept.query, delivery.proxy, cancel)) break;
                delivery.store->remove(kept);
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    ended_.notify_all();
}

}  // namespace veltrano
