#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

#include "installation/message_box_turns.h"
#include "installation/ui_message_queue.h"
#include "installation/window.h"

namespace veltrano {

class CUpdateProgressDlg;

// The window contract's side of a front end that runs a loop of its own
// (console, GTK): posted events and the boxes other threads ask for travel
// through an inbox to the user-interface thread, which delivers events to
// the dialog and shows boxes by the rules of window.h. The front end only
// draws: it hands over how to show one box, wakes its loop when something
// arrives, and calls deliver and deliverClose from that loop.
class UiDispatcher {
public:
    // Shows one box modally on the user-interface thread and returns
    // kResultOk or kResultCancel. While the box is open the front end's loop
    // keeps calling deliver as things arrive, and closes the box with
    // kResultCancel once ended() turns true.
    using DrawBox = std::function<int(const MessageBoxContent&)>;

    explicit UiDispatcher(DrawBox drawBox);
    ~UiDispatcher();
    UiDispatcher(const UiDispatcher&) = delete;
    UiDispatcher& operator=(const UiDispatcher&) = delete;

    // Called from the arriving thread after every event or box request,
    // so the front end can wake its loop.
    void setWakeup(std::function<void()> wakeup);

    // Window::post, from any thread.
    bool post(WorkflowEvent event);
    // Window::runMessageBox, from any thread.
    int runMessageBox(const MessageBoxContent& box, std::stop_token abandon);

    // The rest on the user-interface thread. doModal begins with begin,
    // before OnInitDialog; the calling thread becomes the user-interface thread.
    void begin(CUpdateProgressDlg& dialog);
    // Delivers what has arrived: events to the dialog, boxes shown.
    void deliver();
    // The user's close request: delivered unless a box is open or due.
    void deliverClose();
    // Window::endDialog: nothing is delivered or shown any more.
    void endDialog(int result);
    // doModal's end: what is still queued is dropped (boxes answered
    // kResultCancel unshown).
    void finish();

    bool ended() const { return ended_; }
    int result() const { return result_; }
    // Boxes held back now (another box is open), for tests.
    int heldBackBoxes() const { return turns_.heldBack(); }

private:
    DrawBox drawBox_;
    UiMessageQueue queue_;
    MessageBoxTurns turns_;
    std::thread::id uiThread_;
    CUpdateProgressDlg* dialog_ = nullptr;
    bool ended_ = false;
    int result_ = 0;
};

}  // namespace veltrano
