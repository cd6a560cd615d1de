#pragma once

#include <cstdio>
#include <string>

#include "installation/ui_dispatcher.h"
#include "installation/window.h"

namespace veltrano {

// The terminal front end. Texts go out as UTF-8: caption and status lines on
// stdout, the progress line redrawn in place when stdout is a terminal and as
// plain lines otherwise; message boxes on stderr as prompts answered on stdin.
// Ctrl-C (SIGINT) is the close box: it opens the stop question. Without a
// terminal on stdin no box can be answered, so each takes its first button,
// the default one: an error notice does not wait, and Ctrl-C stops the run as
// if the stop had been confirmed.
class ConsoleWindow : public Window {
public:
    ConsoleWindow();
    ~ConsoleWindow() override;
    ConsoleWindow(const ConsoleWindow&) = delete;
    ConsoleWindow& operator=(const ConsoleWindow&) = delete;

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

private:
    void installSignalHandler();
    void restoreSignalHandler();
    // Draws one box as a prompt and waits for its answer, delivering what
    // arrives meanwhile; the dispatcher decides when a box is shown.
    int prompt(const MessageBoxContent& box);
    // kResultOk or kResultCancel for a line that names a button, else kNoAnswer.
    int parseAnswer(const std::string& line, const MessageBoxContent& box) const;
    void drawProgress();
    void clearProgressLine();
    void printLine(const std::u16string& text);

    UiDispatcher dispatcher_;
    int wakePipe_[2] = {-1, -1};
    bool stdinTerminal_ = false;
    bool stdoutTerminal_ = false;

    std::u16string lowerText_;
    std::u16string lastPrintedLower_;
    int32_t percent_ = 0;
    bool progressLineDrawn_ = false;
    bool promptOpen_ = false;
};

}  // namespace veltrano
