#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/product_catalogue.h"
#include "exchange/build_settings.h"
#include "exchange/report_sender.h"
#include "exchange/run_report.h"
#include "transport/proxy_settings.h"

namespace veltrano {

// Gathers what one run's report tells while the run goes on, and sends it
// once, the moment the run's ending is known. A run that has not read a
// valid tag (no begin) reports nothing and keeps nothing. Thread-safe: the
// user-interface thread and the workflow thread both add to it.
class RunReporting {
public:
    using Clock = std::chrono::steady_clock;

    // The tag has been read and the product resolved.
    void begin(const BuildSettings& settings, const ProductCatalogue& product,
               const std::u16string& partnerId, const std::u16string& vid);
    // The proxy decision of the distribution request.
    void distributionProxy(const ProxySettings& proxy);
    void version(const std::u16string& version);
    // The download starts, from an earlier run's blocks or not.
    void downloadStarting(bool resumed);
    // The run has ended this way: the report goes out in the background. Only
    // the first ending counts. sendKept: whether the reports earlier runs kept
    // may be sent (and forgotten) by this run.
    void end(const char* outcome, int32_t code, int64_t bytes, int32_t mirror, bool sendKept = true);
    // The same with the download's figures as last given.
    void end(const char* outcome, int32_t code, bool sendKept = true);
    // What the download has brought so far: the bytes received this run and
    // the 1-based place of the mirror that delivered the last block.
    void downloadFigures(int64_t bytes, int32_t mirror);
    // Holds the sending alive for whoever keeps the result, beyond this
    // object: a notice shown after the dialog has gone.
    std::shared_ptr<void> sending() const { return sender_; }

private:
    std::mutex mutex_;
    bool begun_ = false;
    bool ended_ = false;
    std::string address_;
    std::u16string slug_;
    ProxySettings proxy_;
    RunReport report_;
    Clock::time_point start_{};
    Clock::time_point downloadStart_{};
    bool downloadStarted_ = false;
    int64_t bytes_ = 0;
    int32_t mirror_ = 0;
    // Waits (within its time limit) when the last holder lets it go.
    std::shared_ptr<ReportSender> sender_ = std::make_shared<ReportSender>();
};

}  // namespace veltrano
