/*
 * Gives each GoogleTest test a time limit and gathers evidence when one fails. A listener sets a
 * deadline at a test's start and clears it at its end, while a single watcher thread sleeps until
 * the deadline passes or a change wakes it. On a hang the watcher records a failure, collects the
 * evidence and kills the guarded children, so a test blocked on one of them can go on; if the test
 * still does not end, the process exits. The listener's mutex guards its state, and a separate one
 * guards the list of collectors.
 */
#include "testsupport/process/hang_watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/process/child_guard.h"

namespace veltrano::test {

namespace {

// How long a test whose children were ended gets to finish on its own (no
// longer than its time limit).
constexpr auto kEndingGrace = std::chrono::seconds(30);

std::mutex& evidenceMutex() {
    static std::mutex mutex;
    return mutex;
}

// Holds the addresses of the collect_ members, not copies, so a destructor can find exactly its
// own entry. FailureEvidence cannot be copied, which keeps those addresses valid.
std::vector<const std::function<void()>*>& evidence() {
    static std::vector<const std::function<void()>*> collectors;
    return collectors;
}

std::atomic<bool> collectedForThisTest{false};

void collectEvidenceOnce() {
    // The test's thread and the watcher may get here together; the exchange lets one of them
    // through.
    if (collectedForThisTest.exchange(true)) return;
    // Held while the collectors run, so a FailureEvidence cannot be destroyed in the middle of its
    // own callback. A collector must therefore not create or destroy a FailureEvidence itself: the
    // mutex is not recursive.
    std::lock_guard lock(evidenceMutex());
    for (const auto* collect : evidence()) (*collect)();
}

// Beside GoogleTest's own lines, which go to standard output.
void printNow(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    // The watcher may leave through std::_Exit, which need not flush buffered output.
    std::fflush(stdout);
}

class TestGuards : public ::testing::EmptyTestEventListener {
public:
    explicit TestGuards(std::chrono::seconds limit) : limit_(limit) {}
    ~TestGuards() override { stop(); }

    void OnTestStart(const ::testing::TestInfo& test) override {
        collectedForThisTest = false;
        std::lock_guard lock(mutex_);
        name_ = std::string(test.test_suite_name()) + "." + test.name();
        if (limit_.count() > 0) deadline_ = std::chrono::steady_clock::now() + limit_;
        ++generation_;
        if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
        changed_.notify_all();
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        // Runs before the deadline is cleared, so the time limit covers the sweep, and without the
        // lock, so the watcher can act meanwhile.
        sweepEndedChildren();
        std::lock_guard lock(mutex_);
        deadline_.reset();
        ++generation_;
        changed_.notify_all();
    }

    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.failed()) collectEvidenceOnce();
    }

    void OnTestProgramEnd(const ::testing::UnitTest&) override { stop(); }

private:
    // The lock is released before the join because watch() needs it to see stopping_ and return. A
    // second call, from the destructor, finds nothing to join.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (!deadline_) {
                changed_.wait(lock);
                continue;
            }
            if (changed_.wait_until(lock, *deadline_) == std::cv_status::no_timeout) continue;
            // The test may have ended, or the next one begun, while the timed-out wait was taking
            // the lock back.
            if (!deadline_ || std::chrono::steady_clock::now() < *deadline_) continue;
            const unsigned hung = generation_;
            const std::string name = name_;
            deadline_.reset();
            // The report must run unlocked: the test may end meanwhile, and OnTestEnd and
            // OnTestStart need this mutex.
            lock.unlock();
            reportHang(name);
            lock.lock();
            // A limit of 10 s gives 10 s of grace, a limit of 60 s gives 30 s. A changed
            // generation_ means that the hung test has ended, even if that happened during the
            // report.
            if (!changed_.wait_for(lock, std::min<std::chrono::seconds>(kEndingGrace, limit_),
                                   [&] { return generation_ != hung || stopping_; })) {
                lock.unlock();
                std::string report;
                reportAndKillGuardedChildren(report);
                printNow("[  HANG  ] " + name + " did not end after its programs were ended; stopping.\n");
                std::_Exit(1);
            }
        }
    }

    void reportHang(const std::string& name) {
        printNow("\n[  HANG  ] " + name + " is still running after " + std::to_string(limit_.count()) +
                 " s; evidence and the output of its programs follow, then they are ended.\n");
        // The failure goes first: once its programs end, the test may end too.
        ADD_FAILURE() << name << " ran longer than " << limit_.count() << " s (VELTRANO_TEST_TIME_LIMIT)";
        // Does nothing if OnTestPartResult already collected for the failure just added. Evidence
        // comes before the kill so that it can still show the running programs.
        collectEvidenceOnce();
        std::string report;
        reportAndKillGuardedChildren(report);
        printNow(report);
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string name_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    unsigned generation_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

FailureEvidence::FailureEvidence(std::function<void()> collect) : collect_(std::move(collect)) {
    std::lock_guard lock(evidenceMutex());
    evidence().push_back(&collect_);
}

FailureEvidence::~FailureEvidence() {
    std::lock_guard lock(evidenceMutex());
    std::erase(evidence(), &collect_);
}

// GoogleTest takes ownership of the listener. With a zero limit no deadline is set, but the sweep
// after each test and the evidence on failure still work.
void installTestGuards(std::chrono::seconds limit) {
    endLeftoversOfEndedTestPrograms();
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestGuards(limit));
}

std::chrono::seconds testTimeLimit(std::chrono::seconds fallback) {
    const char* text = std::getenv("VELTRANO_TEST_TIME_LIMIT");
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    // "90" gives 90 s and "0" turns the limit off; "90s" and "-5" give the fallback.
    return *end == '\0' && seconds >= 0 ? std::chrono::seconds(seconds) : fallback;
}

}  // namespace veltrano::test
