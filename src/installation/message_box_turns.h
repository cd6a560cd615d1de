#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace veltrano {

// Keeps the message box rules of the window contract (window.h) for a front
// end: one box at a time, boxes from other threads held back while one is
// open and opened in the order asked, boxes on the user-interface thread
// opened at once, the user's close request dropped while a box is open or
// due. A front end takes a turn before it shows a box and holds it while the
// box is open. Thread-safe.
class MessageBoxTurns {
public:
    // A box's time on screen; the box counts as closed when its Turn goes.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        friend class MessageBoxTurns;
        explicit Turn(MessageBoxTurns& owner) : owner_(&owner) {}
        MessageBoxTurns* owner_;
    };

    MessageBoxTurns() = default;
    MessageBoxTurns(const MessageBoxTurns&) = delete;
    MessageBoxTurns& operator=(const MessageBoxTurns&) = delete;

    // User-interface thread: a box opens now, also over an open one (the
    // thread cannot wait for a box whose loop it is running). Nothing once
    // the dialog has ended.
    std::optional<Turn> openNow();
    // User-interface thread, for the user's close request: a turn only when
    // no box is open or held back.
    std::optional<Turn> tryOpen();
    // Any other thread: waits until no box is open and every box held back
    // before this one has had its turn. Nothing when `abandon` is stopped
    // first or the dialog ends meanwhile.
    std::optional<Turn> waitForTurn(std::stop_token abandon);

    // The dialog has ended: no box gets a turn any more, and the boxes held
    // back give up.
    void close();

    // Boxes held back now, for tests.
    int heldBack() const;

private:
    void release();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int open_ = 0;
    // Tickets of the boxes held back, in the order they were asked.
    std::deque<uint64_t> waiting_;
    uint64_t nextTicket_ = 0;
    bool closed_ = false;
};

}  // namespace veltrano
