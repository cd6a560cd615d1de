#include "installation/message_box_turns.h"

#include <algorithm>

#include "support/stoppable_wait.h"

namespace veltrano {

MessageBoxTurns::Turn::~Turn() {
    // A moved-from turn has no owner, so each turn is released once.
    if (owner_) owner_->release();
}

std::optional<MessageBoxTurns::Turn> MessageBoxTurns::openNow() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    ++open_;
    return Turn(*this);
}

std::optional<MessageBoxTurns::Turn> MessageBoxTurns::tryOpen() {
    std::lock_guard lock(mutex_);
    if (closed_ || open_ > 0 || !waiting_.empty()) return std::nullopt;
    ++open_;
    return Turn(*this);
}

std::optional<MessageBoxTurns::Turn> MessageBoxTurns::waitForTurn(std::stop_token abandon) {
    std::unique_lock lock(mutex_);
    if (closed_) return std::nullopt;
    const uint64_t ticket = nextTicket_++;
    waiting_.push_back(ticket);
    const bool mine = waitUnlessStopped(
        changed_, lock, abandon, [&] { return closed_ || (open_ == 0 && waiting_.front() == ticket); });
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    if (!mine || closed_) {
        // The next one in line may be due now.
        lock.unlock();
        changed_.notify_all();
        return std::nullopt;
    }
    ++open_;
    return Turn(*this);
}

void MessageBoxTurns::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

int MessageBoxTurns::heldBack() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(waiting_.size());
}

void MessageBoxTurns::release() {
    {
        std::lock_guard lock(mutex_);
        --open_;
    }
    // Wakes all, since a single wake-up could reach a waiter that is not at the front.
    changed_.notify_all();
}

}  // namespace veltrano
