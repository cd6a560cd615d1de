#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "installation/ui_message_queue.h"
#include "installation/window.h"

namespace veltrano::test {

// An in-process stand-in for a front end, without a display: it records what
// the dialog shows, answers message boxes from a script and delivers posted
// messages on the thread that runs doModal, like a real user-interface loop.
class ScriptedWindow : public Window {
public:
    struct Box {
        MessageBoxContent content;
        bool fromUiThread = false;  // false: asked by the workflow thread
        int answer = 0;
    };
    // Decides the answer to a box; default: 1.
    using Answerer = std::function<int(const MessageBoxContent&)>;
    // Looked at after every delivered message and at least every 20 ms;
    // returning true makes the window deliver WM_CLOSE once, as if the user
    // pressed the close box.
    using CloseRule = std::function<bool(const ScriptedWindow&)>;

    ScriptedWindow();
    ~ScriptedWindow() override;

    void setAnswerer(Answerer answerer) { answerer_ = std::move(answerer); }
    void closeWhen(CloseRule rule) { closeRule_ = std::move(rule); }
    // doModal gives up (and fails the test) after this long without ending.
    void setModalLimit(std::chrono::seconds limit) { modalLimit_ = limit; }

    void setCaption(std::u16string_view caption) override;
    void setUpperText(std::u16string_view text) override;
    void setLowerText(std::u16string_view text) override;
    void setProgress(int32_t percent) override;
    void show() override;
    void endDialog(int result) override;
    bool postMessage(uint32_t message, uintptr_t wParam) override;
    int runMessageBox(const MessageBoxContent& box, std::stop_token abandon) override;
    int doModal(CUpdateProgressDlg& dialog) override;
    void showStartupError(std::u16string_view caption, std::u16string_view text) override;

    // Recorded state (read after doModal, or from the user-interface thread).
    std::u16string caption() const;
    std::u16string upperText() const;
    std::u16string lowerText() const;
    std::vector<std::u16string> lowerTexts() const;
    std::vector<int32_t> progress() const;
    std::vector<Box> boxes() const;
    std::vector<std::pair<std::u16string, std::u16string>> startupErrors() const;
    bool shown() const;
    bool ended() const;
    int result() const;
    bool timedOut() const { return timedOut_; }
    bool closeDelivered() const { return closeDelivered_; }

private:
    int answerOnUiThread(const MessageBoxContent& box, bool fromUiThread);

    mutable std::mutex mutex_;
    UiMessageQueue queue_;
    Answerer answerer_;
    CloseRule closeRule_;
    std::chrono::seconds modalLimit_{120};
    std::thread::id uiThread_;
    std::u16string caption_;
    std::u16string upperText_;
    std::u16string lowerText_;
    std::vector<std::u16string> lowerTexts_;
    std::vector<int32_t> progress_;
    std::vector<Box> boxes_;
    std::vector<std::pair<std::u16string, std::u16string>> startupErrors_;
    bool shown_ = false;
    bool ended_ = false;
    int result_ = 0;
    bool timedOut_ = false;
    bool closeDelivered_ = false;
};

}  // namespace veltrano::test
