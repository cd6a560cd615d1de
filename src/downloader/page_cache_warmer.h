#pragma once

#include "support/owned_file.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace veltrano {

// Brings ranges of the destination file into the system's cache on a thread
// of its own, ahead of the writer. Where a new page of a file's cache is
// costly to hand out (on some virtual machines, memory the host took back
// costs a fault on its first use: new pages then come at a tenth of the
// usual speed), one writer thread pays for every page of the download while
// the connections wait on it. A page brought in ahead is paid for here, in
// parallel, and the write that follows only copies into it. Only a hint: what
// the file holds never changes, and a range dropped or brought in late costs
// nothing but the time it would have saved.
class PageCacheWarmer {
public:
    explicit PageCacheWarmer(const OwnedFile* file);
    ~PageCacheWarmer();
    PageCacheWarmer(const PageCacheWarmer&) = delete;
    PageCacheWarmer& operator=(const PageCacheWarmer&) = delete;

    // Queues a range to bring in; dropped when too many wait already.
    void warm(int64_t offset, int64_t length);
    // Ends the thread; ranges still queued are dropped. Idempotent.
    void stop();

private:
    void warmerLoop();

    const OwnedFile* file_;
    std::deque<std::pair<int64_t, int64_t>> pending_;
    bool stopping_ = false;
    std::mutex lock_;
    std::condition_variable wakeUp_;
    std::thread thread_;
};

}  // namespace veltrano
