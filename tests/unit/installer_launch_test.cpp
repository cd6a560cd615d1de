/*
 * Checks the rules that turn a download's tag and file name into installer arguments, and the text
 * and button rules of the dialogs. The tests share no state and open no real window: values go
 * straight into the functions, and the message box gets a parent window that does nothing. The
 * expected tables are the specification, so a change to the argument format or to the file name
 * rules has to be made there too.
 */
#include "installation/installer_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installation/message_box_dialog.h"
#include "installation/progress_dialog.h"
#include "installation/window.h"

namespace veltrano {
namespace {

using ::testing::ElementsAreArray;

TEST(InstallerArguments, FollowTheTagValues) {
    struct Case {
        std::u16string partnerId, vid, subalias;
        std::vector<std::u16string> arguments;
    };
    // An empty partnerId drops its argument. The subalias depends on vid: with a vid it is passed
    // even when empty, without one it is dropped even when set. Spaces and semicolons go through
    // without quoting.
    const Case cases[] = {
        {u"12", u"", u"", {u"/partnerId=12"}},
        {u"12", u"7", u"ab", {u"/partnerId=12", u"/vid=7", u"/subalias=ab"}},
        {u"", u"7", u"", {u"/vid=7", u"/subalias="}},
        {u"", u"", u"ab", {}},
        {u"p 1", u"v;x", u"", {u"/partnerId=p 1", u"/vid=v;x", u"/subalias="}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(installerArguments(c.partnerId, c.vid, c.subalias), ElementsAreArray(c.arguments));
    }
}

TEST(Subalias, IsThePartBetweenPlusAndTheNextDot) {
    // The first plus counts, so x+y+z.exe gives y+z, and dots before it are ignored. Without a dot
    // after the plus there is no subalias.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"setup+af7.exe", u"af7"}, {u"setup.exe", u""},  {u"setup+af7.beta.exe", u"af7"},
        {u"a.b+c.exe", u"c"},       {u"setup+.exe", u""}, {u"setup+af7", u""},
        {u"x+y+z.exe", u"y+z"},
    };
    for (const auto& [fileName, subalias] : cases) EXPECT_EQ(subaliasFromFileName(fileName), subalias) << fileName.size();
    EXPECT_EQ(fileNameOfPath(u"/tmp/dir.d/setup+af7.exe"), u"setup+af7.exe");
    EXPECT_EQ(fileNameOfPath(u"setup.exe"), u"setup.exe");
}

TEST(ProgressUpdateText, KeepsAtMost254Characters) {
    ProgressUpdate update;
    update.setText(std::u16string(300, u'x'));
    EXPECT_EQ(std::u16string(update.text), std::u16string(254, u'x'));
    // A shorter text set after a longer one must leave none of the old characters behind it.
    update.setText(u"Progress: 5%");
    EXPECT_EQ(std::u16string(update.text), u"Progress: 5%");
}

TEST(MessageBoxLayout, EmptyTextsHideButtonsAndALoneButtonIsCentred) {
    // CMessageBoxDialog needs a Window to be constructed; the checks below use only its texts and
    // its arithmetic.
    struct NullWindow : Window {
        void setCaption(std::u16string_view) override {}
        void setUpperText(std::u16string_view) override {}
        void setLowerText(std::u16string_view) override {}
        void setProgress(int32_t) override {}
        void show() override {}
        void endDialog(int) override {}
        bool postMessage(uint32_t, uintptr_t) override { return false; }
        int runMessageBox(const MessageBoxContent&, std::stop_token) override { return 2; }
        int doModal(CUpdateProgressDlg&) override { return 0; }
        void showStartupError(std::u16string_view, std::u16string_view) override {}
    } parent;
    CMessageBoxDialog box(parent);
    box.yesText = u"Yes";
    box.noText = u"No";
    EXPECT_TRUE(box.firstButtonVisible());
    EXPECT_TRUE(box.secondButtonVisible());
    EXPECT_FALSE(box.firstButtonCentred());
    box.noText.clear();
    EXPECT_FALSE(box.secondButtonVisible());
    EXPECT_TRUE(box.firstButtonCentred());
    box.yesText.clear();
    EXPECT_FALSE(box.firstButtonVisible());
    // x = left + width/2 - buttonWidth/2, to the nearest whole number.
    EXPECT_EQ(CMessageBoxDialog::centredButtonX(0, 293, 114), 90);
    // Halves go up, not to the even number: -3 + 145 - 57.5 = 84.5 gives 85, as 146.5 - 57 = 89.5
    // gives 90 above.
    EXPECT_EQ(CMessageBoxDialog::centredButtonX(-3, 290, 115), 85);
    EXPECT_EQ(CMessageBoxDialog::centredButtonX(0, 100, 100), 0);
}

}  // namespace
}  // namespace veltrano
