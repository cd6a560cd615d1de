#pragma once

#include <chrono>
#include <functional>

namespace veltrano::test {

// Something a test wants kept when it fails, such as a screenshot of the
// screen. While the object lives, `collect` runs at most once per test: on
// the test's first failed assertion, or when the hang watchdog finds the test
// still running; it runs on the thread that noticed, so it must not assume
// the test's own thread.
class FailureEvidence {
public:
    explicit FailureEvidence(std::function<void()> collect);
    ~FailureEvidence();
    FailureEvidence(const FailureEvidence&) = delete;
    FailureEvidence& operator=(const FailureEvidence&) = delete;

private:
    std::function<void()> collect_;
};

// Watches every test of this program. First it ends what crashed test
// programs left behind; after each test it ends what the test's guarded
// children (testsupport/process/child_guard.h) left running. A test that runs
// longer than `limit` (zero: no limit) fails: the watchdog then collects the
// evidence, prints the output of every guarded child and ends them all, so
// that a test waiting for one of them goes on and fails with its own
// messages; a test that still has not ended some seconds later ends the
// whole program with status 1.
void installTestGuards(std::chrono::seconds limit);

// VELTRANO_TEST_TIME_LIMIT (seconds; ctest sets it per label), or
// `fallback` when it is not set.
std::chrono::seconds testTimeLimit(std::chrono::seconds fallback);

}  // namespace veltrano::test
