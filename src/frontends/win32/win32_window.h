#pragma once

#include <windows.h>

#include <atomic>
#include <exception>
#include <stop_token>
#include <string>

#include "installation/message_box_turns.h"
#include "installation/progress_dialog.h"
#include "installation/window.h"

namespace veltrano {

// Runs the installer's own message box (dialog 131) modally on the calling
// thread, owned by `owner` (may be null): kResultOk for the first button or
// Enter, kResultCancel for the second button, Esc or the close box.
int runMessageBoxDialog(HINSTANCE instance, HWND owner, const MessageBoxContent& content);

// The native Windows front end: the progress dialog and the message box from
// the resource templates, run by the system's dialog manager. Posted messages
// are real PostMessageW calls to the dialog window.
//
// The error notice runs on the calling (workflow) thread with the progress
// dialog as owner, in a loop of its own: the owner is disabled and enabled by
// messages posted to it, never by a call that waits for the user-interface
// thread, so the notice cannot deadlock with that thread while it joins the
// workflow thread; the loop gives up once `abandon` is stopped. While another
// box is open the notice is held back on its thread (window.h).
class Win32Window : public Window {
public:
    explicit Win32Window(HINSTANCE instance);

    void setCaption(std::u16string_view caption) override;
    void setUpperText(std::u16string_view text) override;
    void setLowerText(std::u16string_view text) override;
    void setProgress(int32_t percent) override;
    void show() override;
    void endDialog(int result) override;
    bool post(WorkflowEvent event) override;
    int runMessageBox(const MessageBoxContent& box, std::stop_token abandon) override;
    int doModal(CUpdateProgressDlg& dialog) override;
    void showStartupError(std::u16string_view caption, std::u16string_view text) override;
    // The progress dialog carries a window property named after the
    // instance; a second run finds the window by it and brings it (or the
    // box it shows) to the front instead of saying anything itself.
    void markInstance(std::u16string_view instance) override;
    void showAlreadyRunning(std::u16string_view instance, std::u16string_view caption,
                            std::u16string_view text) override;

    // The progress dialog window while it exists, for tests.
    HWND dialogWindow() const { return window_.load(); }

private:
    static INT_PTR CALLBACK progressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handleProgressMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // The user's close request (close box, Esc), by the rules of window.h.
    void deliverClose();
    void paintMinimised(HWND window);
    // Names the progress bar for screen readers after the text lines.
    void nameProgressBar();
    // The caption's and the taskbar's icons at the window's DPI.
    void setWindowIcons(HWND window);
    void destroyWindowIcons();
    int runBoxOnOtherThread(const MessageBoxContent& box, std::stop_token abandon);

    HINSTANCE instance_;
    HICON icon_;
    HICON bigIcon_ = nullptr, smallIcon_ = nullptr;
    std::wstring progressBarName_;
    std::atomic<HWND> window_{nullptr};
    DWORD uiThread_ = 0;
    MessageBoxTurns turns_;
    // The innermost box open on the user-interface thread, closed when the dialog ends.
    HWND uiBox_ = nullptr;
    CUpdateProgressDlg* dialog_ = nullptr;
    std::exception_ptr initError_;
};

}  // namespace veltrano
