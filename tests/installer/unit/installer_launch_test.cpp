#include "installation/installer_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "downloader/download_job.h"
#include "installation/message_box_dialog.h"
#include "installation/progress_dialog.h"
#include "installation/window.h"
#include "testsupport/fixtures/download_content.h"

namespace veltrano {
namespace {

using ::testing::ElementsAreArray;

TEST(InstallerArguments, FollowTheTagValues) {
    struct Case {
        std::u16string partnerId, vid, subalias;
        std::vector<std::u16string> arguments;
    };
    // partnerId and vid each yield an argument only when set. subalias depends on vid, not on
    // itself: with vid "7" and no subalias, "/subalias=" is still passed, while "ab" without a vid
    // yields nothing. Blanks and semicolons go through unquoted.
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
    // The first plus counts, then the first dot after it: "x+y+z.exe" gives "y+z", and the dot
    // before the plus in "a.b+c.exe" is passed over. With no plus, or no dot after it, the result
    // is empty.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"setup+af7.exe", u"af7"}, {u"setup.exe", u""},  {u"setup+af7.beta.exe", u"af7"},
        {u"a.b+c.exe", u"c"},       {u"setup+.exe", u""}, {u"setup+af7", u""},
        {u"x+y+z.exe", u"y+z"},
    };
    for (const auto& [fileName, subalias] : cases)
        EXPECT_EQ(subaliasFromFileName(fileName), subalias) << fileName.size();
    EXPECT_EQ(fileNameOfPath(u"/tmp/dir.d/setup+af7.exe"), u"setup+af7.exe");
    EXPECT_EQ(fileNameOfPath(u"setup.exe"), u"setup.exe");
}

TEST(ProgressUpdateText, KeepsAtMost254Characters) {
    ProgressUpdate update;
    update.setText(std::u16string(300, u'x'));
    EXPECT_EQ(std::u16string(update.text), std::u16string(254, u'x'));
    // A shorter text set over a longer one must be ended anew, or the rest of the 254 characters
    // would show behind it.
    update.setText(u"Progress: 5%");
    EXPECT_EQ(std::u16string(update.text), u"Progress: 5%");
}

TEST(MessageBoxLayout, EmptyTextsHideButtonsAndALoneButtonIsCentred) {
    struct NullWindow : Window {
        void setCaption(std::u16string_view) override {}
        void setUpperText(std::u16string_view) override {}
        void setLowerText(std::u16string_view) override {}
        void setProgress(int32_t) override {}
        void show() override {}
        void endDialog(int) override {}
        bool post(WorkflowEvent) override { return false; }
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
    EXPECT_EQ(CMessageBoxDialog::centredButtonX(-3, 290, 115), 85);
    EXPECT_EQ(CMessageBoxDialog::centredButtonX(0, 100, 100), 0);
}

// ------------------------------------------------ the check before launch

struct DamageCase {
    const char* name;
    std::vector<int32_t> corrupted;     // blocks with a byte flipped
    std::optional<int32_t> unreadable;  // a block the read fails for
    int64_t sizeDelta;                  // the file's size against the job's
    int32_t expected;
    // The blocks to check, when not every block (what this run did not verify).
    std::optional<std::vector<int32_t>> listed = std::nullopt;
};

// A failure names its case.
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class FirstDamagedBlock : public ::testing::TestWithParam<DamageCase> {};

TEST_P(FirstDamagedBlock, IsTheLowestBadBlockWhicheverThreadFindsIt) {
    const DamageCase& c = GetParam();
    constexpr int32_t kBlock = 4096;
    std::string content = test::pseudoRandomBytes(64 * kBlock + 100);
    const DownloadJob job = test::downloadJob(content, kBlock, {});
    for (const int32_t block : c.corrupted) content[static_cast<size_t>(block) * kBlock + 5] ^= 0x20;

    std::atomic<int> reads{0};
    const platform::ReadFileRange read = [&](int64_t offset, char* buffer, size_t length) {
        ++reads;
        if (c.unreadable && offset == static_cast<int64_t>(*c.unreadable) * kBlock) return false;
        if (offset < 0 || static_cast<size_t>(offset) + length > content.size()) return false;
        std::memcpy(buffer, content.data() + offset, length);
        return true;
    };
    const int64_t size = static_cast<int64_t>(content.size()) + c.sizeDelta;
    EXPECT_EQ(c.listed ? firstDamagedBlock(job, size, read, *c.listed) : firstDamagedBlock(job, size, read),
              c.expected);
    // A good file is read whole (or the listed blocks), every block once.
    if (c.expected < 0) {
        EXPECT_EQ(reads.load(), c.listed ? static_cast<int>(c.listed->size()) : job.blockCount());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FirstDamagedBlock,
    ::testing::Values(DamageCase{"Whole", {}, std::nullopt, 0, -1},
                      DamageCase{"FirstBlock", {0}, std::nullopt, 0, 0},
                      DamageCase{"MiddleBlock", {37}, std::nullopt, 0, 37},
                      DamageCase{"LastShortBlock", {64}, std::nullopt, 0, 64},
                      DamageCase{"LowestOfSeveral", {50, 9, 63, 10}, std::nullopt, 0, 9},
                      DamageCase{"UnreadableBelowCorrupt", {40}, 21, 0, 21},
                      DamageCase{"ShorterFile", {}, std::nullopt, -1, 0},
                      DamageCase{"LongerFile", {}, std::nullopt, 4096, 0},
                      // A damaged block left off the list is not read.
                      DamageCase{"ListedGood", {9}, std::nullopt, 0, -1, {{3, 40, 64}}},
                      DamageCase{"LowestListed", {9, 50, 41}, std::nullopt, 0, 41, {{3, 41, 50}}},
                      DamageCase{"NoneListed", {9}, std::nullopt, 0, -1, {{}}},
                      DamageCase{"NoneListedShorterFile", {}, std::nullopt, -1, 0, {{}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrano
