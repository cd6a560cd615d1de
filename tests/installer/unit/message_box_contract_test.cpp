// The message box rules every front end keeps (window.h): a box another
// thread asks for while one is open is held back and opens afterwards, in the
// order asked, or never when its asker gives up or the dialog ends first;
// messages keep coming while a box is open; the close request is dropped.
// Driven through the real dialog, the dispatcher the console and GTK front
// ends use, and real threads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/localised_texts.h"
#include "installation/message_box_turns.h"
#include "installation/progress_dialog.h"
#include "installation/ui_dispatcher.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

const LocalisedTexts kEnglish(0x0409);

bool isStopQuestion(const MessageBoxContent& box) { return box.caption == kEnglish.text(0); }

// Waits up to ten seconds for `condition`, calling `meanwhile` between looks.
bool eventually(
    const std::function<bool()>& condition, const std::function<void()>& meanwhile = [] {}) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        meanwhile();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A front end that draws nothing: a box it is asked to draw is recorded and
// stays open while the test's script for it runs on the user-interface
// thread; the script's return value is the user's answer.
class ScriptedBoxes : public Window {
public:
    using Script = std::function<int(const MessageBoxContent&)>;

    ScriptedBoxes() : dispatcher_([this](const MessageBoxContent& box) { return draw(box); }) {}

    void setScript(Script script) { script_ = std::move(script); }
    UiDispatcher& dispatcher() { return dispatcher_; }

    std::vector<std::u16string> shownCaptions() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    int mostOpenAtOnce() const { return mostOpen_; }
    std::u16string upperText() const { return upperText_; }

    void setCaption(std::u16string_view) override {}
    void setUpperText(std::u16string_view text) override { upperText_ = text; }
    void setLowerText(std::u16string_view) override {}
    void setProgress(int32_t) override {}
    void show() override {}
    void endDialog(int result) override { dispatcher_.endDialog(result); }
    bool post(WorkflowEvent event) override { return dispatcher_.post(std::move(event)); }
    int runMessageBox(const MessageBoxContent& box, std::stop_token abandon) override {
        return dispatcher_.runMessageBox(box, std::move(abandon));
    }
    int doModal(CUpdateProgressDlg&) override { return 0; }
    void showStartupError(std::u16string_view, std::u16string_view) override {}

private:
    int draw(const MessageBoxContent& box) {
        {
            std::lock_guard lock(mutex_);
            shown_.push_back(box.caption);
        }
        mostOpen_ = std::max(mostOpen_, ++open_);
        const int answer = script_(box);
        --open_;
        // A box still open when the dialog ends closes unanswered.
        return dispatcher_.ended() ? kResultCancel : answer;
    }

    UiDispatcher dispatcher_;
    Script script_;
    mutable std::mutex mutex_;
    std::vector<std::u16string> shown_;
    int open_ = 0;
    int mostOpen_ = 0;
    std::u16string upperText_;
};

struct HeldBackCase {
    const char* name;
    int questionAnswer;  // the user's answer to the stop question
    bool askerGivesUp;   // the notice is given up when the run closes, as the workflow's is
    bool endsMeanwhile;  // the workflow's close message arrives while the question is open
    // Expected.
    bool noticeShown;
    int noticeResult;  // what the asker of the notice gets back
    RunOutcome outcome;
};

// A failure names its case.
void PrintTo(const HeldBackCase& c, std::ostream* out) { *out << c.name; }

class HeldBackBox : public ::testing::TestWithParam<HeldBackCase> {};

// The user opens the stop question; while it is open, another thread asks
// for an error notice.
TEST_P(HeldBackBox, WaitsForTheOpenBox) {
    const HeldBackCase& c = GetParam();
    ScriptedBoxes frontEnd;
    DialogSetup setup;
    setup.texts = &kEnglish;
    CUpdateProgressDlg dialog(frontEnd, setup);
    UiDispatcher& ui = frontEnd.dispatcher();
    ui.begin(dialog);

    std::thread asker;
    int noticeResult = -1;
    bool noticeReturned = false;
    std::mutex noticeMutex;
    frontEnd.setScript([&](const MessageBoxContent& box) -> int {
        if (!isStopQuestion(box)) {
            // The notice is open: the user's close request is dropped.
            ui.deliverClose();
            return kResultOk;
        }
        asker = std::thread([&] {
            const int result = c.askerGivesUp ? dialog.showError(u"Internal Error.")
                                              : dialog.showError(u"Internal Error.", std::stop_token{});
            std::lock_guard lock(noticeMutex);
            noticeResult = result;
            noticeReturned = true;
        });
        EXPECT_TRUE(eventually([&] { return ui.heldBackBoxes() == 1; })) << "the notice is not held back";
        // Messages keep coming while the question is open; a second close
        // request is dropped.
        EXPECT_TRUE(frontEnd.post(StatusText{u"v3"}));
        ui.deliver();
        EXPECT_EQ(frontEnd.upperText(), u"v3");
        ui.deliverClose();
        if (c.endsMeanwhile) {
            frontEnd.post(CloseDownloader{});
            ui.deliver();
        }
        return c.questionAnswer;
    });

    ui.deliverClose();  // the user's close box
    const auto returned = [&] {
        std::lock_guard lock(noticeMutex);
        return noticeReturned;
    };
    EXPECT_TRUE(eventually(returned, [&] { ui.deliver(); }));
    if (asker.joinable()) asker.join();
    ui.finish();

    std::vector<std::u16string> expected{kEnglish.text(0)};
    if (c.noticeShown) expected.push_back(kEnglish.text(4));
    EXPECT_EQ(frontEnd.shownCaptions(), expected);
    EXPECT_EQ(frontEnd.mostOpenAtOnce(), 1);
    EXPECT_EQ(noticeResult, c.noticeResult);
    EXPECT_EQ(dialog.outcome(), c.outcome);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldBackBox,
                         ::testing::Values(
                             // "No, continue": the notice opens once the question has closed.
                             HeldBackCase{"OpensAfterTheQuestion", kResultCancel, true, false, true,
                                          kResultOk, RunOutcome::Running},
                             // The stop is confirmed: the workflow gives the notice up unshown.
                             HeldBackCase{"GivenUpOnAConfirmedStop", kResultOk, true, false, false,
                                          kResultCancel, RunOutcome::Stopped},
                             // The dialog ends while the question is open: a notice that would
                             // wait for ever opens neither.
                             HeldBackCase{"DroppedWhenTheDialogEnds", kResultCancel, false, true, false,
                                          kResultCancel, RunOutcome::ErrorNotice}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageBoxTurns, HeldBackBoxesOpenInTheOrderAsked) {
    MessageBoxTurns turns;
    std::optional<MessageBoxTurns::Turn> open = turns.openNow();
    ASSERT_TRUE(open);
    std::mutex mutex;
    std::vector<int> opened;
    std::vector<std::thread> askers;
    for (int asker = 0; asker < 3; ++asker) {
        askers.emplace_back([&, asker] {
            const auto turn = turns.waitForTurn({});
            std::lock_guard lock(mutex);
            opened.push_back(turn ? asker : -1);
        });
        // The next one asks only once this one waits.
        EXPECT_TRUE(eventually([&] { return turns.heldBack() == asker + 1; }));
    }
    EXPECT_FALSE(turns.tryOpen()) << "a close request while boxes are due";
    open.reset();
    for (std::thread& asker : askers) asker.join();
    EXPECT_EQ(opened, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(turns.tryOpen());
}

TEST(MessageBoxTurns, AnAskerThatGivesUpLetsTheNextOneIn) {
    MessageBoxTurns turns;
    std::optional<MessageBoxTurns::Turn> open = turns.openNow();
    std::stop_source giveUp;
    bool firstGot = true;
    bool secondGot = false;
    std::thread first([&] { firstGot = turns.waitForTurn(giveUp.get_token()).has_value(); });
    EXPECT_TRUE(eventually([&] { return turns.heldBack() == 1; }));
    std::thread second([&] { secondGot = turns.waitForTurn({}).has_value(); });
    EXPECT_TRUE(eventually([&] { return turns.heldBack() == 2; }));
    giveUp.request_stop();
    first.join();
    EXPECT_FALSE(firstGot);
    open.reset();
    second.join();
    EXPECT_TRUE(secondGot);
}

}  // namespace
}  // namespace veltrano
