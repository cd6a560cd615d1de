#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "installation/window.h"

namespace veltrano {

// A message box that another thread asks the user-interface thread to run.
// The asking thread waits for the answer; it may give up (abandon), after
// which the user-interface thread must not show the box any more.
class BoxRequest {
public:
    explicit BoxRequest(MessageBoxContent content) : content_(std::move(content)) {}

    const MessageBoxContent& content() const { return content_; }

    // User-interface thread: claims the request before showing it; false
    // when the asker has given up already.
    bool claim();
    void answer(int result);

    // Asking thread: waits for the answer; kResultCancel when `abandon` is
    // stopped first.
    int waitForAnswer(std::stop_token abandon);

private:
    const MessageBoxContent content_;
    std::mutex mutex_;
    // Woken by the answer and by a stop of the asker's token alike.
    std::condition_variable answered_;
    bool claimed_ = false;
    bool abandoned_ = false;
    bool done_ = false;
    int result_ = kResultCancel;
};

// The user-interface thread's inbox: posted workflow events and box requests
// from other threads, in arrival order. Thread-safe.
class UiMessageQueue {
public:
    struct Entry {
        std::optional<WorkflowEvent> event;  // set for a posted event
        std::shared_ptr<BoxRequest> box;     // set for a box request
    };

    UiMessageQueue() = default;
    ~UiMessageQueue();
    UiMessageQueue(const UiMessageQueue&) = delete;
    UiMessageQueue& operator=(const UiMessageQueue&) = delete;

    // Called after every entry that arrives (from the posting thread), so a
    // front end can wake its loop.
    void setWakeup(std::function<void()> wakeup);

    // False once closed.
    bool post(WorkflowEvent event);
    bool postBox(std::shared_ptr<BoxRequest> box);

    std::optional<Entry> tryPop();
    // Waits up to `timeout` for an entry.
    std::optional<Entry> pop(std::chrono::milliseconds timeout);

    // Refuses further entries and drops the queued ones: pending box requests
    // are answered with kResultCancel.
    void close();

private:
    bool push(Entry entry);

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Entry> entries_;
    std::function<void()> wakeup_;
    bool closed_ = false;
};

}  // namespace veltrano
