/*
 * Runs a dialog's modal loop on whichever thread calls doModal, with posted messages and
 * message-box requests from other threads arriving through one queue. The loop hands messages to
 * the dialog and answers boxes with the test's answerer, while the dialog's calls back into the
 * window are recorded under one mutex and read as copies. The loop ends after endDialog or at the
 * time limit, and then closes the queue.
 */
#include "testsupport/scripted_window.h"

#include "installation/progress_dialog.h"

namespace veltrano::test {

ScriptedWindow::ScriptedWindow()
    : answerer_([](const MessageBoxContent&) { return 1; }), uiThread_(std::this_thread::get_id()) {}

ScriptedWindow::~ScriptedWindow() { queue_.close(); }

void ScriptedWindow::setCaption(std::u16string_view caption) {
    std::lock_guard lock(mutex_);
    caption_ = caption;
}

void ScriptedWindow::setUpperText(std::u16string_view text) {
    std::lock_guard lock(mutex_);
    upperText_ = text;
}

void ScriptedWindow::setLowerText(std::u16string_view text) {
    std::lock_guard lock(mutex_);
    lowerText_ = text;
    lowerTexts_.emplace_back(text);
}

void ScriptedWindow::setProgress(int32_t percent) {
    std::lock_guard lock(mutex_);
    progress_.push_back(percent);
}

void ScriptedWindow::show() {
    std::lock_guard lock(mutex_);
    shown_ = true;
}

void ScriptedWindow::endDialog(int result) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    result_ = result;
}

bool ScriptedWindow::postMessage(uint32_t message, uintptr_t wParam) { return queue_.post(message, wParam); }

int ScriptedWindow::answerOnUiThread(const MessageBoxContent& box, bool fromUiThread) {
    // The answerer runs before the lock is taken: the mutex is not recursive, and an answerer that
    // calls a getter would lock it twice.
    const int answer = answerer_(box);
    std::lock_guard lock(mutex_);
    boxes_.push_back(Box{box, fromUiThread, answer});
    return answer;
}

int ScriptedWindow::runMessageBox(const MessageBoxContent& box, std::stop_token abandon) {
    // On the loop's own thread a queued box would wait for an answer that only this thread can
    // give, so it is answered directly.
    if (std::this_thread::get_id() == uiThread_) return answerOnUiThread(box, true);
    auto request = std::make_shared<BoxRequest>(box);
    // A refused request ends as kResultCancel at once, since nobody would answer it.
    if (!queue_.postBox(request)) return kResultCancel;
    return request->waitForAnswer(std::move(abandon));
}

int ScriptedWindow::doModal(CUpdateProgressDlg& dialog) {
    // Set before OnInitDialog so that a box asked during it takes the direct path, even when
    // another thread built the window.
    uiThread_ = std::this_thread::get_id();
    dialog.OnInitDialog();
    const auto deadline = std::chrono::steady_clock::now() + modalLimit_;
    while (!ended()) {
        if (std::chrono::steady_clock::now() > deadline) {
            timedOut_ = true;
            // Stop the run the way a user would, so the test can end.
            dialog.handleMessage(WM_CLOSE, 0);
            break;
        }
        // The short wait keeps the end, the deadline and the close rule checked while the queue is
        // empty.
        auto entry = queue_.pop(std::chrono::milliseconds(20));
        if (entry && entry->box) {
            // If claim() fails, the answerer is not asked and no box is recorded.
            if (entry->box->claim()) entry->box->answer(answerOnUiThread(entry->box->content(), false));
        } else if (entry) {
            dialog.handleMessage(entry->message, entry->wParam);
        }
        if (!ended() && !closeDelivered_ && closeRule_ && closeRule_(*this)) {
            closeDelivered_ = true;
            dialog.handleMessage(WM_CLOSE, 0);
        }
    }
    // With the loop over, nobody takes entries out. After a time-out the result is 0 unless
    // endDialog was called.
    queue_.close();
    return result();
}

void ScriptedWindow::showStartupError(std::u16string_view caption, std::u16string_view text) {
    std::lock_guard lock(mutex_);
    startupErrors_.emplace_back(caption, text);
}

std::u16string ScriptedWindow::caption() const {
    std::lock_guard lock(mutex_);
    return caption_;
}
std::u16string ScriptedWindow::upperText() const {
    std::lock_guard lock(mutex_);
    return upperText_;
}
std::u16string ScriptedWindow::lowerText() const {
    std::lock_guard lock(mutex_);
    return lowerText_;
}
std::vector<std::u16string> ScriptedWindow::lowerTexts() const {
    std::lock_guard lock(mutex_);
    return lowerTexts_;
}
std::vector<int32_t> ScriptedWindow::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}
std::vector<ScriptedWindow::Box> ScriptedWindow::boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}
std::vector<std::pair<std::u16string, std::u16string>> ScriptedWindow::startupErrors() const {
    std::lock_guard lock(mutex_);
    return startupErrors_;
}
bool ScriptedWindow::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}
bool ScriptedWindow::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}
int ScriptedWindow::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

}  // namespace veltrano::test
