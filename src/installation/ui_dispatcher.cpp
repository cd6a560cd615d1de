#include "installation/ui_dispatcher.h"

#include <cassert>
#include <memory>
#include <utility>

#include "installation/progress_dialog.h"

namespace veltrano {

UiDispatcher::UiDispatcher(DrawBox drawBox) : drawBox_(std::move(drawBox)) {}

UiDispatcher::~UiDispatcher() {
    turns_.close();
    queue_.close();
    queue_.setWakeup(nullptr);
}

void UiDispatcher::setWakeup(std::function<void()> wakeup) { queue_.setWakeup(std::move(wakeup)); }

bool UiDispatcher::post(WorkflowEvent event) { return queue_.post(std::move(event)); }

int UiDispatcher::runMessageBox(const MessageBoxContent& box, std::stop_token abandon) {
    if (std::this_thread::get_id() == uiThread_) {
        if (ended_) return kResultCancel;
        const std::optional<MessageBoxTurns::Turn> turn = turns_.openNow();
        return turn ? drawBox_(box) : kResultCancel;
    }
    // Held back here while another box is open; the turn is kept until the
    // answer is in, so no other box opens meanwhile.
    const std::optional<MessageBoxTurns::Turn> turn = turns_.waitForTurn(abandon);
    if (!turn) return kResultCancel;
    auto request = std::make_shared<BoxRequest>(box);
    if (!queue_.postBox(request)) return kResultCancel;
    return request->waitForAnswer(std::move(abandon));
}

void UiDispatcher::begin(CUpdateProgressDlg& dialog) {
    uiThread_ = std::this_thread::get_id();
    dialog_ = &dialog;
}

void UiDispatcher::deliver() {
    assert(std::this_thread::get_id() == uiThread_);
    while (!ended_) {
        std::optional<UiMessageQueue::Entry> entry = queue_.tryPop();
        if (!entry) return;
        if (entry->box) {
            // Its asker holds the turn: the box is due.
            if (entry->box->claim()) entry->box->answer(drawBox_(entry->box->content()));
        } else {
            dialog_->handleEvent(std::move(*entry->event));
        }
    }
}

void UiDispatcher::deliverClose() {
    assert(std::this_thread::get_id() == uiThread_);
    if (ended_ || !dialog_) return;
    // Held while the dialog handles it, so that the stop question it opens
    // holds back any box another thread asks for meanwhile.
    if (const std::optional<MessageBoxTurns::Turn> turn = turns_.tryOpen()) dialog_->handleCloseRequest();
}

void UiDispatcher::endDialog(int result) {
    ended_ = true;
    result_ = result;
    turns_.close();
}

void UiDispatcher::finish() {
    turns_.close();
    queue_.close();
    dialog_ = nullptr;
}

}  // namespace veltrano
