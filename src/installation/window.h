#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace veltrano {

// One progress report: bar position and the text of the lower line.
struct ProgressUpdate {
    static constexpr size_t kTextUnits = 256;
    int32_t percent = 0;
    char16_t text[kTextUnits] = {};  // NUL-terminated

    // Bounded copy: at most kTextUnits - 2 characters are kept, the rest cut.
    void setText(std::u16string_view value);
};

// The new text of the upper line.
struct StatusText {
    std::u16string text;
};

// The run has ended after an error notice: the dialog closes.
struct CloseDownloader {};

// What the workflow thread sends the progress dialog, by value: whoever holds
// an event owns it, so a front end frees nothing by hand. The Win32 front end
// carries each in one of its three private messages (win32_window.cpp).
using WorkflowEvent = std::variant<ProgressUpdate, StatusText, CloseDownloader>;

// Results of a modal run, numbered as Windows numbers them: the first button
// or Enter (IDOK), and the second button, Esc or the close box (IDCANCEL).
enum DialogResult : int {
    kResultOk = 1,
    kResultCancel = 2,
};

// What a two-button message box shows. An empty button text hides that button.
struct MessageBoxContent {
    std::u16string caption;
    std::u16string messageText;
    std::u16string yesText;  // first button, kResultOk, the default button
    std::u16string noText;   // second button, kResultCancel (also Esc and the close box)
};

class CUpdateProgressDlg;

// The screen side of the progress dialog, one implementation per front end.
// The front end owns the user-interface thread and its loop: it runs
// OnInitDialog, delivers posted events to the dialog's handleEvent and the
// user's close request to its handleCloseRequest on that thread, and returns from doModal once
// endDialog has been called.
//
// Message boxes follow the same rules in every front end:
// - One box at a time. A box asked for from another thread while a box is
//   open is held back, and opens once no box is open; boxes held back open in
//   the order they were asked. One whose asker gives up meanwhile (`abandon`
//   stopped) never opens, and neither does one still held back when the
//   dialog ends: both answer kResultCancel.
// - A box asked for on the user-interface thread opens at once, also over an
//   open box: that thread cannot wait for a box whose loop it is running (a
//   message delivered while the stop question is open may raise a notice).
// - While a box is open, posted events keep being delivered, and the user's
//   close request is dropped: the open box is what the user answers first.
// - When the dialog ends, a box still open closes with kResultCancel, and no
//   box opens any more.
// MessageBoxTurns (message_box_turns.h) keeps these rules for a front end;
// UiDispatcher (ui_dispatcher.h) also delivers the events for a front end
// that runs a loop of its own, so that the front end only draws.
class Window {
public:
    virtual ~Window() = default;

    // User-interface thread only.
    virtual void setCaption(std::u16string_view caption) = 0;
    virtual void setUpperText(std::u16string_view text) = 0;
    virtual void setLowerText(std::u16string_view text) = 0;
    virtual void setProgress(int32_t percent) = 0;
    virtual void show() = 0;
    virtual void endDialog(int result) = 0;

    // Any thread. Queues the event for the user-interface thread, which hands
    // it to the dialog's handleEvent, and returns at once; false when it
    // could not be queued (the dialog has ended).
    virtual bool post(WorkflowEvent event) = 0;

    // Any thread. Shows a modal box, by the rules above, and returns
    // kResultOk (first button, Enter) or kResultCancel (second button, Esc,
    // close box). Called from another thread, it waits while the box is held
    // back and while it is open; it gives up and returns kResultCancel without
    // an answer as soon as `abandon` is stopped, because the user-interface
    // thread then waits for the caller's thread to end.
    virtual int runMessageBox(const MessageBoxContent& box, std::stop_token abandon) = 0;

    // Runs the dialog modally on the calling thread, which becomes the
    // user-interface thread. Runtime errors of OnInitDialog propagate; the
    // window is then not left on screen. Returns the endDialog result.
    virtual int doModal(CUpdateProgressDlg& dialog) = 0;

    // Shows a start-up error once (caption, text, one OK button), with no
    // dialog running.
    virtual void showStartupError(std::u16string_view caption, std::u16string_view text) = 0;

    // User-interface thread, during OnInitDialog: this run holds the
    // one-installation lock called `instance`. A front end that can lead a
    // second run to this window marks the window with it.
    virtual void markInstance(std::u16string_view /*instance*/) {}

    // With no dialog running: another run holds the lock called `instance`.
    // Tells the user (caption, text, one OK button), or brings that run's
    // window to the front where the front end can find it.
    virtual void showAlreadyRunning(std::u16string_view /*instance*/, std::u16string_view caption,
                                    std::u16string_view text) {
        showStartupError(caption, text);
    }
};

}  // namespace veltrano
