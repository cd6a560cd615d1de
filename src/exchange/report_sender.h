#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "exchange/pending_reports.h"
#include "transport/proxy_settings.h"

namespace veltrano {

// Sends one run's report in the background, and the reports earlier runs
// kept, within a time limit: the run's ending is never held up by it. A
// report whose request fails is kept (PendingReports) for a later run; none
// is sent twice by one sender, and nothing is retried.
class ReportSender {
public:
    struct Delivery {
        std::string address;  // runReportAddress
        ProxySettings proxy;  // the distribution request's
        std::string run;
        std::string query;                    // runReportQuery
        std::optional<PendingReports> store;  // where a failed report is kept; none: it is dropped
        bool sendKept = true;                 // also send (and forget) what the store keeps
    };

    // The whole sending, kept reports included, ends by this long after start.
    static constexpr std::chrono::milliseconds kTimeLimit{2000};

    ReportSender() = default;
    // Waits for the sending until the time limit, then ends it.
    ~ReportSender();
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;

    // Starts sending; returns at once. Only the first call sends.
    void start(Delivery delivery);
    // Waits until the sending has ended or its time limit has passed (then
    // ends it, keeping the report as after a failure). Called by the
    // destructor.
    void finish();

private:
    void send(Delivery delivery, std::stop_token cancel);

    std::mutex mutex_;
    std::condition_variable ended_;
    bool started_ = false;
    bool done_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    std::stop_source cancel_;
    std::thread thread_;
};

}  // namespace veltrano
