#include "installation/run_reporting.h"

#include <optional>
#include <utility>

#include "exchange/pending_reports.h"
#include "platform/platform.h"
#include "support/text.h"

namespace veltrano {

void RunReporting::begin(const BuildSettings& settings, const ProductCatalogue& product,
                         const std::u16string& partnerId, const std::u16string& vid) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_ = Clock::now();
    address_ = runReportAddress(product, settings);
    if (address_.empty()) return;
    begun_ = true;
    slug_ = product.slug();
    report_.run = newRunId();
    report_.partner = utf16ToUtf8(partnerId);
    report_.product = utf16ToUtf8(product.code());
    report_.vid = utf16ToUtf8(vid);
}

void RunReporting::distributionProxy(const ProxySettings& proxy) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy_ = proxy;
    report_.proxy = proxy.mode == ProxySettings::kManual && !proxy.host.empty();
}

void RunReporting::version(const std::u16string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.version = utf16ToUtf8(version);
}

void RunReporting::downloadStarting(bool resumed) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.resumed = resumed;
    downloadStart_ = Clock::now();
    downloadStarted_ = true;
}

void RunReporting::end(const char* outcome, int32_t code, int64_t bytes, int32_t mirror, bool sendKept) {
    ReportSender::Delivery delivery;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!begun_ || ended_) return;
        ended_ = true;
        const Clock::time_point now = Clock::now();
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        report_.outcome = outcome;
        report_.code = code;
        report_.bytes = downloadStarted_ ? bytes : 0;
        report_.mirror = downloadStarted_ ? mirror : 0;
        report_.ms = ms(now - start_);
        report_.msDownload = downloadStarted_ ? ms(now - downloadStart_) : 0;
        delivery.address = address_;
        delivery.proxy = proxy_;
        delivery.run = report_.run;
        delivery.query = runReportQuery(report_);
        delivery.sendKept = sendKept;
    }
    try {
        delivery.store.emplace(platform::downloadFolder(), slug_);
    } catch (...) {
        // No download folder: a report that fails is not kept.
    }
    sender_->start(std::move(delivery));
}

void RunReporting::downloadFigures(int64_t bytes, int32_t mirror) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = bytes;
    mirror_ = mirror;
}

void RunReporting::end(const char* outcome, int32_t code, bool sendKept) {
    int64_t bytes = 0;
    int32_t mirror = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes = bytes_;
        mirror = mirror_;
    }
    end(outcome, code, bytes, mirror, sendKept);
}

}  // namespace veltrano
