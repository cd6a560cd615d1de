#include "installation/ui_message_queue.h"

#include "support/stoppable_wait.h"

namespace veltrano {

bool BoxRequest::claim() {
    std::lock_guard lock(mutex_);
    if (abandoned_ || done_) return false;
    claimed_ = true;
    return true;
}

void BoxRequest::answer(int result) {
    {
        std::lock_guard lock(mutex_);
        // The first answer stands; a later one changes nothing.
        if (done_) return;
        done_ = true;
        result_ = result;
    }
    answered_.notify_all();
}

int BoxRequest::waitForAnswer(std::stop_token abandon) {
    std::unique_lock lock(mutex_);
    if (waitUnlessStopped(answered_, lock, abandon, [this] { return done_; })) return result_;
    // The user-interface thread is waiting for the asker's thread to end and
    // will not run this box, or will close it unanswered.
    abandoned_ = true;
    return kResultCancel;
}

UiMessageQueue::~UiMessageQueue() { close(); }

void UiMessageQueue::setWakeup(std::function<void()> wakeup) {
    std::lock_guard lock(mutex_);
    wakeup_ = std::move(wakeup);
}

bool UiMessageQueue::push(Entry entry) {
    // Copied under the lock but called after it is released, so the callback may use the queue
    // itself. A copy already taken can still run just after setWakeup replaces it.
    std::function<void()> wakeup;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        entries_.push_back(std::move(entry));
        wakeup = wakeup_;
    }
    arrived_.notify_one();
    if (wakeup) wakeup();
    return true;
}

bool UiMessageQueue::post(WorkflowEvent event) { return push(Entry{std::move(event), nullptr}); }

bool UiMessageQueue::postBox(std::shared_ptr<BoxRequest> box) {
    return push(Entry{std::nullopt, std::move(box)});
}

std::optional<UiMessageQueue::Entry> UiMessageQueue::tryPop() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
}

std::optional<UiMessageQueue::Entry> UiMessageQueue::pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [this] { return !entries_.empty(); })) return std::nullopt;
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
}

void UiMessageQueue::close() {
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(entries_);
    }
    for (Entry& entry : dropped) {
        if (entry.box) entry.box->answer(kResultCancel);
    }
}

}  // namespace veltrano
