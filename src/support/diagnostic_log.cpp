#include "support/diagnostic_log.h"

#include "support/text.h"

namespace veltrano {

DiagnosticLog& DiagnosticLog::instance() {
    static DiagnosticLog log;
    return log;
}

void DiagnosticLog::open(const std::u16string& path) {
    if (path.empty()) return;
    std::ofstream candidate;
    try {
        candidate.open(pathFromWide(path), std::ios::out | std::ios::app);
    } catch (...) {
        return;
    }
    if (!candidate.is_open()) return;
    std::lock_guard lock(mutex_);
    file_ = std::move(candidate);
}

void DiagnosticLog::writeLine(const char* text) {
    std::lock_guard lock(mutex_);
    if (!file_.is_open()) return;
    // A write that failed earlier (a full disk) must not silence later lines.
    file_.clear();
    file_ << (text ? text : "") << '\n';
    file_.flush();
}

bool DiagnosticLog::isOpen() const {
    std::lock_guard lock(mutex_);
    return file_.is_open();
}

}  // namespace veltrano
