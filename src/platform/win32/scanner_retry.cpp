#include "platform/win32/scanner_retry.h"

#include <algorithm>
#include <thread>

#include "support/diagnostic_log.h"

namespace veltrano::platform::win32 {

namespace {

constexpr std::chrono::milliseconds kFirstWait{100};
constexpr std::chrono::milliseconds kLongestWait{2000};

}  // namespace

bool heldByAnotherProgram(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

ScannerRetry::ScannerRetry(std::chrono::milliseconds limit) : limit_(limit), nextWait_(kFirstWait) {}

bool ScannerRetry::waitAfter(const char* step, DWORD error) {
    if (!heldByAnotherProgram(error)) return false;
    const Clock::time_point now = Clock::now();
    if (retries_ == 0) firstFailure_ = now;
    if (now + nextWait_ - firstFailure_ > limit_) {
        logLine("launch: %s the installer failed with error %d after %d tries; giving up", step,
                static_cast<int>(error), retries_ + 1);
        return false;
    }
    ++retries_;
    logLine(
        "launch: %s the installer failed with error %d (held by another program, such as a virus scanner); "
        "try %d again in %d ms",
        step, static_cast<int>(error), retries_ + 1, static_cast<int>(nextWait_.count()));
    std::this_thread::sleep_for(nextWait_);
    nextWait_ = std::min(nextWait_ * 2, kLongestWait);
    return true;
}

}  // namespace veltrano::platform::win32
