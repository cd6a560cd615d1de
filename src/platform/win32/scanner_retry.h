#pragma once

#include <windows.h>

#include <chrono>

namespace veltrano::platform::win32 {

// How long a launch waits for a file that another program holds.
inline constexpr std::chrono::milliseconds kScannerWaitLimit = std::chrono::seconds(30);

// Whether a failure to open or start a file means that another program holds
// it for the moment: an on-access antivirus scanner reads a freshly written
// program before anyone else may (a sharing or lock violation, or access
// denied while it has the file).
bool heldByAnotherProgram(DWORD error);

// Retries the steps of one launch while another program holds the file:
// waits 100 ms after the first failure and twice as long after each next one,
// at most 2 s at a time, until `limit` has passed since the first failure.
// Each wait is written to the diagnostic log.
class ScannerRetry {
public:
    explicit ScannerRetry(std::chrono::milliseconds limit = kScannerWaitLimit);

    // After `step` ("opening", "starting") failed with `error`: when the file
    // is held by another program and the next wait still ends within the
    // limit, logs the retry, waits and returns true; else returns false.
    bool waitAfter(const char* step, DWORD error);

private:
    using Clock = std::chrono::steady_clock;

    std::chrono::milliseconds limit_;
    std::chrono::milliseconds nextWait_;
    Clock::time_point firstFailure_{};
    int retries_ = 0;
};

}  // namespace veltrano::platform::win32
