#pragma once

#include <stop_token>
#include <string>
#include <utility>

#include "installation/window.h"

namespace veltrano {

// The installer's own two-button message box: caption, message and button
// texts set by the caller, so every word can come from the localised texts.
// The front end draws it; this class holds what it shows and how the buttons
// are laid out.
class CMessageBoxDialog {
public:
    explicit CMessageBoxDialog(Window& parent) : parent_(parent) {}

    std::u16string noText;   // second button; empty hides it
    std::u16string yesText;  // first button; empty hides it
    std::u16string caption;
    std::u16string messageText;

    bool firstButtonVisible() const { return !yesText.empty(); }
    bool secondButtonVisible() const { return !noText.empty(); }
    // Alone, the first button sits centred under the message.
    bool firstButtonCentred() const { return noText.empty(); }

    // Left edge that centres a button of buttonWidth in a dialog whose
    // rectangle starts at dialogLeft and is dialogWidth wide (client
    // coordinates), rounded to the nearest whole number.
    static int centredButtonX(int dialogLeft, int dialogWidth, int buttonWidth);

    MessageBoxContent content() const { return {caption, messageText, yesText, noText}; }

    // Runs the box modally (from any thread, see Window::runMessageBox):
    // kResultOk for the first button or Enter, kResultCancel for the second
    // button, Esc or the close box, and when abandoned.
    int DoModal(std::stop_token abandon = {}) { return parent_.runMessageBox(content(), std::move(abandon)); }

private:
    Window& parent_;
};

}  // namespace veltrano
