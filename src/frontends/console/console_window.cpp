#include "frontends/console/console_window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "installation/progress_dialog.h"
#include "support/text.h"

namespace veltrano {

namespace {

constexpr int kBarWidth = 30;
// What parseAnswer gives for a line that names no button.
constexpr int kNoAnswer = 0;

// The self-pipe of the SIGINT handler: the handler only writes a byte, the
// user-interface loop does the work.
int gSigintPipe[2] = {-1, -1};
struct sigaction gPreviousSigint {};

void onSigint(int) {
    // The signal can land between a failed call and the caller's look at errno, so the value is
    // put back before returning.
    const int saved = errno;
    if (gSigintPipe[1] >= 0) {
        [[maybe_unused]] const ssize_t written = write(gSigintPipe[1], "i", 1);
    }
    errno = saved;
}

void makePipe(int fds[2]) {
    // Nonblocking on both ends: drain has to stop at an empty pipe, and neither the signal handler
    // nor a wake-up may wait on a full one.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create a pipe");
}

// Many bytes collapse into one wake-up. Callers drain before they deliver, so a byte written
// during the delivery stays in the pipe and wakes the next poll.
void drain(int fd) {
    char buffer[64];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

std::string utf8(std::u16string_view text) { return utf16ToUtf8(text); }

std::string lowerAscii(std::string text) {
    // Only A to Z change ('A' 65 becomes 'a' 97). The bytes of a multi-byte UTF-8 letter stay as
    // they are, so such letters must be typed in the button's own case.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

ConsoleWindow::ConsoleWindow() : dispatcher_([this](const MessageBoxContent& box) { return prompt(box); }) {
    makePipe(wakePipe_);
    stdinTerminal_ = isatty(STDIN_FILENO) == 1;
    stdoutTerminal_ = isatty(STDOUT_FILENO) == 1;
    const int wakeFd = wakePipe_[1];
    dispatcher_.setWakeup([wakeFd] {
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t written = write(wakeFd, "m", 1);
    });
}

ConsoleWindow::~ConsoleWindow() {
    dispatcher_.finish();
    // Taken away before the pipe closes, because a closed descriptor's number can be reused and a
    // late wake-up would then write into another file.
    dispatcher_.setWakeup(nullptr);
    restoreSignalHandler();
    close(wakePipe_[0]);
    close(wakePipe_[1]);
}

void ConsoleWindow::installSignalHandler() {
    // A second installation would save onSigint itself as the previous handler and lose the first
    // pipe's descriptors.
    if (gSigintPipe[0] >= 0) return;
    makePipe(gSigintPipe);
    struct sigaction action {};
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes resume by themselves, but poll still returns EINTR, which is
    // why both loops retry it.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &gPreviousSigint);
}

void ConsoleWindow::restoreSignalHandler() {
    if (gSigintPipe[0] < 0) return;
    // The old handler comes back before the pipe closes, so onSigint does not run with a closed
    // descriptor. The check above makes a second call, from the destructor after doModal, do
    // nothing.
    sigaction(SIGINT, &gPreviousSigint, nullptr);
    close(gSigintPipe[0]);
    close(gSigintPipe[1]);
    gSigintPipe[0] = gSigintPipe[1] = -1;
}

// Takes the bar off the screen, writes the line in its place and draws the bar again below it.
void ConsoleWindow::printLine(const std::u16string& text) {
    clearProgressLine();
    std::fprintf(stdout, "%s\n", utf8(text).c_str());
    std::fflush(stdout);
    drawProgress();
}

void ConsoleWindow::clearProgressLine() {
    if (!progressLineDrawn_) return;
    // Carriage return to the first column, then the terminal sequence that erases to the end of
    // the line.
    std::fputs("\r\033[K", stdout);
    progressLineDrawn_ = false;
}

void ConsoleWindow::drawProgress() {
    if (!stdoutTerminal_ || promptOpen_ || lowerText_.empty()) return;
    const int32_t percent = std::clamp(percent_, 0, 100);
    // Rounds down, so the bar is full only at 100: 50 percent fills 15 of 30 places, 99 percent
    // fills 29.
    const int filled = percent * kBarWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '-');
    // The lower line carries the number; the bar beside it is the picture.
    std::fprintf(stdout, "\r\033[K[%s] %s", bar.c_str(), utf8(lowerText_).c_str());
    std::fflush(stdout);
    progressLineDrawn_ = true;
}

void ConsoleWindow::setCaption(std::u16string_view caption) { printLine(std::u16string(caption)); }

void ConsoleWindow::setUpperText(std::u16string_view text) { printLine(std::u16string(text)); }

void ConsoleWindow::setLowerText(std::u16string_view text) {
    lowerText_ = text;
    if (stdoutTerminal_) {
        drawProgress();
    } else if (lowerText_ != lastPrintedLower_) {
        // Plain lines: one per change, not one per report.
        lastPrintedLower_ = lowerText_;
        printLine(lowerText_);
    }
}

void ConsoleWindow::setProgress(int32_t percent) {
    percent_ = percent;
    drawProgress();
}

void ConsoleWindow::show() {}

void ConsoleWindow::endDialog(int result) { dispatcher_.endDialog(result); }

bool ConsoleWindow::post(WorkflowEvent event) { return dispatcher_.post(std::move(event)); }

int ConsoleWindow::runMessageBox(const MessageBoxContent& box, std::stop_token abandon) {
    return dispatcher_.runMessageBox(box, std::move(abandon));
}

int ConsoleWindow::doModal(CUpdateProgressDlg& dialog) {
    dispatcher_.begin(dialog);
    installSignalHandler();
    dialog.OnInitDialog();
    // Tested before the first wait, since OnInitDialog may already have ended the dialog and no
    // byte need follow.
    while (!dispatcher_.ended()) {
        pollfd fds[2] = {{wakePipe_[0], POLLIN, 0}, {gSigintPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        if (fds[1].revents & POLLIN) {
            drain(gSigintPipe[0]);
            dispatcher_.deliverClose();
        }
        // This result may be out of date if a prompt opened by the close request has emptied the
        // pipe meanwhile; the nonblocking drain then simply returns.
        if (fds[0].revents & POLLIN) {
            drain(wakePipe_[0]);
            dispatcher_.deliver();
        }
    }
    clearProgressLine();
    if (stdoutTerminal_ && !lowerText_.empty()) {
        // Leave the last state of the bar on screen.
        drawProgress();
        std::fputs("\n", stdout);
        // The cursor now stands on a fresh line, so a later clear has nothing to erase.
        progressLineDrawn_ = false;
    }
    std::fflush(stdout);
    dispatcher_.finish();
    restoreSignalHandler();
    return dispatcher_.result();
}

// Compares the trimmed, lower-cased line with the number and text of each button the box has. With
// buttons "Stop" and "Continue", " STOP " gives kResultOk, "2" gives kResultCancel and "3" gives
// kNoAnswer. A button's result must differ from kNoAnswer, or prompt would ask again after a valid
// answer.
int ConsoleWindow::parseAnswer(const std::string& line, const MessageBoxContent& box) const {
    const std::string answer = lowerAscii(trim(line));
    const bool first = !box.yesText.empty();
    const bool second = !box.noText.empty();
    // Enter takes the default (first) button.
    if (answer.empty()) return first ? kResultOk : kResultCancel;
    if (first && (answer == "1" || answer == lowerAscii(utf8(box.yesText)))) return kResultOk;
    if (second && (answer == "2" || answer == lowerAscii(utf8(box.noText)))) return kResultCancel;
    return kNoAnswer;
}

int ConsoleWindow::prompt(const MessageBoxContent& box) {
    clearProgressLine();
    std::string choices;
    if (!box.yesText.empty()) choices += "1) " + utf8(box.yesText);
    // The second button keeps the number 2 even when it stands alone, matching parseAnswer.
    if (!box.noText.empty()) choices += (choices.empty() ? "" : "  ") + std::string("2) ") + utf8(box.noText);
    std::fprintf(stderr, "\n%s\n%s\n", utf8(box.caption).c_str(), utf8(box.messageText).c_str());

    if (!stdinTerminal_) {
        // Nobody can answer: the default button, without waiting.
        std::fflush(stderr);
        drawProgress();
        return box.yesText.empty() ? kResultCancel : kResultOk;
    }

    // A prompt may open inside another one's loop (a notice raised by a
    // message delivered meanwhile); the outer one stays open afterwards.
    const bool outerPrompt = promptOpen_;
    promptOpen_ = true;
    int answer = kNoAnswer;
    std::string line;
    std::fprintf(stderr, "%s\n> ", choices.c_str());
    std::fflush(stderr);
    while (answer == kNoAnswer) {
        // Without an installed handler the SIGINT descriptor is -1; poll skips negative
        // descriptors and reports nothing for them.
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}, {gSigintPipe[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            answer = kResultCancel;
            break;
        }
        if (fds[2].revents & POLLIN) {
            // Ctrl-C at a prompt takes the first button: a second Ctrl-C
            // confirms the stop, and closes an error notice.
            drain(gSigintPipe[0]);
            answer = box.yesText.empty() ? kResultCancel : kResultOk;
            break;
        }
        if (fds[1].revents & POLLIN) {
            // The run goes on while the question is open.
            drain(wakePipe_[0]);
            dispatcher_.deliver();
            // A delivered message may have ended the dialog; the question then has no more use and
            // counts as cancelled.
            if (dispatcher_.ended()) {
                answer = kResultCancel;
                break;
            }
        }
        // A hangup or error can come without POLLIN. Ignoring it would make poll return at once,
        // over and over; the read below turns it into an end of input.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[256];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                answer = kResultCancel;  // end of input: like closing the box
                break;
            }
            line.append(buffer, static_cast<size_t>(got));
            size_t newline;
            // One read may bring part of a line or several lines. An unfinished line waits for the
            // next read; with "x\n1\n" the x is refused and asked again, then 1 is taken. Text
            // after the accepted line is dropped.
            while (answer == kNoAnswer && (newline = line.find('\n')) != std::string::npos) {
                answer = parseAnswer(line.substr(0, newline), box);
                line.erase(0, newline + 1);
                if (answer == kNoAnswer) {
                    std::fprintf(stderr, "%s\n> ", choices.c_str());
                    std::fflush(stderr);
                }
            }
        }
    }
    std::fputs("\n", stderr);
    std::fflush(stderr);
    // Restored before drawing, because drawProgress does nothing while a prompt is marked open.
    promptOpen_ = outerPrompt;
    drawProgress();
    return answer;
}

void ConsoleWindow::showStartupError(std::u16string_view caption, std::u16string_view text) {
    clearProgressLine();
    // Pushes out buffered status lines first, so they appear before the error when both streams
    // share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n%s\n", utf8(caption).c_str(), utf8(text).c_str());
    std::fflush(stderr);
}

}  // namespace veltrano
