#include <gtest/gtest.h>
#include <windows.h>
// After <windows.h>, which they need.
#include <sddl.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/admin_only_folder.h"
#include "platform/win32/command_line.h"
#include "security_probe.h"
#include "support/text.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path ownFolder() { return pathFromWide(ownExecutablePath()).parent_path(); }

TEST(PlatformWin32, OwnPathTempFolderAndLanguage) {
    const fs::path own = pathFromWide(ownExecutablePath());
    EXPECT_TRUE(fs::is_regular_file(own)) << own;
    EXPECT_EQ(own.extension(), ".exe");

    const std::u16string temp = tempFolder();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), u'\\');
    EXPECT_TRUE(fs::is_directory(pathFromWide(temp)));

    EXPECT_NE(userUiLanguage(), 0);
}

// The temporary folder is the user's TMP, which must exist.
TEST(PlatformWin32, TemporaryFolderFollowsTmp) {
    test::TempDir dir;
    wchar_t saved[32768] = {};
    const bool hadTmp = GetEnvironmentVariableW(L"TMP", saved, 32768) > 0;

    SetEnvironmentVariableW(L"TMP", dir.path().c_str());
    EXPECT_EQ(tempFolder(), dir.path().u16string() + u"\\");
    SetEnvironmentVariableW(L"TMP", (dir.path() / "missing").c_str());
    EXPECT_THROW(tempFolder(), std::runtime_error);

    SetEnvironmentVariableW(L"TMP", hadTmp ? saved : nullptr);
}

TEST(PlatformWin32, LowerCasesByTheRules) {
    struct Case {
        std::u16string in;
        std::u16string out;
    };
    const Case cases[] = {
        {u"VS", u"vs"},
        {u"OrvekNavigator", u"orveknavigator"},
        {u"a-Z_0", u"a-z_0"},
        {u"\u00C0\u00C9\u00DE", u"\u00C0\u00C9\u00DE"},              // Latin-1 capitals stay
        {u"\u0100\u0410\u042F\u0401", u"\u0101\u0430\u044F\u0451"},  // from 0x100: the locale's mapping
        {u"\u0391\u03A9", u"\u03B1\u03C9"},
        {u"", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(lowerCaseUserLocale(c.in), c.out) << utf16ToUtf8(c.in);
}

TEST(PlatformWin32, QuotedArgumentsSplitBackUnchanged) {
    const std::vector<std::wstring> arguments = {
        L"/partnerId=12",
        L"/vid=two words",
        L"",
        L"tab\there",
        L"say \"hi\"",
        L"C:\\folder with blank\\",
        L"back\\\\\"slash",
        L"\\\\server\\share",
        L"\u0412\u0438\u0434",
        L"/subalias=",
        L"a b=c",
        L"/x=\"q\" \\",
    };
    const std::wstring line = L"program.exe" + win32::commandLineParameters(arguments);
    int count = 0;
    wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1) << std::string(line.begin(), line.end());
    for (size_t i = 0; i < arguments.size(); ++i) EXPECT_EQ(split[i + 1], arguments[i]) << i;
    LocalFree(split);

    EXPECT_EQ(win32::quoteArgument(L"/vid=7"), L"/vid=7");  // plain values stay unquoted
    EXPECT_EQ(win32::quoteArgument(L"/vid=two words"), L"/vid=\"two words\"");
}

// Copies the stand-in installer into a folder of its own and waits for the
// arguments it records.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        installer_ = dir_ / "stand-in installer.exe";
        fs::copy_file(ownFolder() / "record-arguments.exe", installer_);
    }

    std::string waitForRecord() {
        const fs::path record = installer_.string() + ".args";
        for (int i = 0; i < 600 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
        return test::readFile(record);
    }

    test::TempDir dir_;
    fs::path installer_;
};

TEST_F(LaunchTest, EachArgumentArrivesWhole) {
    const std::vector<std::u16string> arguments = {u"/partnerId=p 100", u"/vid=7", u"/subalias="};
    ASSERT_TRUE(launchProgram(installer_.u16string(), arguments));
    // The shell puts its own blank between the program and the parameters.
    EXPECT_EQ(waitForRecord(),
              "  /partnerId=\"p 100\" /vid=7 /subalias=\n/partnerId=p 100\n/vid=7\n/subalias=\n");
}

TEST_F(LaunchTest, CheckReadsTheFileWhileWritersAreKeptOut) {
    const std::string bytes = test::readFile(installer_);
    std::string seen;
    bool writerShutOut = false;
    const auto check = [&](int64_t size, const ReadFileRange& read) {
        seen.resize(static_cast<size_t>(size));
        if (!read(0, seen.data(), seen.size())) return false;
        char beyond = 0;
        EXPECT_FALSE(read(size, &beyond, 1));
        const HANDLE writer =
            CreateFileW(installer_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        writerShutOut = writer == INVALID_HANDLE_VALUE;
        if (!writerShutOut) CloseHandle(writer);
        EXPECT_FALSE(MoveFileExW(installer_.c_str(), (installer_.wstring() + L".moved").c_str(), 0));
        return true;
    };
    ASSERT_TRUE(launchProgram(installer_.u16string(), {u"/vid=1"}, check));
    EXPECT_EQ(seen, bytes);
    EXPECT_TRUE(writerShutOut);
    EXPECT_EQ(waitForRecord(), "  /vid=1\n/vid=1\n");
}

TEST_F(LaunchTest, RefusedOrMissingFileIsNotStarted) {
    EXPECT_FALSE(
        launchProgram(installer_.u16string(), {}, [](int64_t, const ReadFileRange&) { return false; }));
    EXPECT_FALSE(launchProgram((dir_ / "missing.exe").u16string(), {}));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(installer_.string() + ".args"));
}

// ------------------------------------------------ an elevated run's own folder

// Judged on security descriptors made from SDDL, as a folder's would be read
// back: Wine keeps none on its files, but builds and reads them in memory.
TEST(AdminOnlySecurity, PassesOnlyWhatNoOneButAdministratorsCanChange) {
    struct Case {
        const wchar_t* sddl;
        bool passes;
        const char* what;
    };
    const Case cases[] = {
        {win32::kAdminOnlySecurity, true, "as a new folder is made"},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, "owned by SYSTEM"},
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", true, "users may read and run"},
        {L"O:BAD:P(D;OICI;FA;;;WD)(A;OICI;FA;;;BA)", true, "a denying entry"},
        {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, "owned by a user"},
        {L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, "owned by Users"},
        {L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, "no owner"},
        {L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, "inheritance from the parent allowed"},
        {L"O:BA", false, "no DACL"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;FW;;;WD)", false, "everyone may write"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x2;;;BU)", false, "users may add files"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x4;;;BU)", false, "users may add folders"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x40;;;BU)", false, "users may delete entries"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;SD;;;BU)", false, "users may delete the folder"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;WD;;;S-1-5-21-1-2-3-1001)", false, "a user may change the DACL"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;WO;;;S-1-5-21-1-2-3-1001)", false, "a user may take ownership"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;GA;;;AU)", false, "generic rights for authenticated users"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)", false, "creator owner, even inherit-only"},
        {L"O:BAD:P(A;ID;FA;;;BA)", false, "an inherited entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &descriptor,
                                                                         nullptr))
            << GetLastError();
        EXPECT_EQ(win32::isAdminOnlySecurity(descriptor), c.passes);
        LocalFree(descriptor);
    }

    // A null DACL lets everyone in. Built by hand: Wine reads the SDDL for it
    // as an empty DACL, which lets no one in.
    SECURITY_DESCRIPTOR open;
    alignas(DWORD) BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&open, administrators, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorControl(&open, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
    EXPECT_FALSE(win32::isAdminOnlySecurity(&open));
}

TEST(AdminOnlyFolder, IsMadeOnceFoundAgainAndReplacedWhenLoosened) {
    test::TempDir parent;
    const std::wstring parentPath = parent.path().wstring() + L"\\";
    if (!test::fileSystemKeepsSecurity(parent.path())) {
        // Wine: the folder is made, reads back as the user's with a DACL
        // from its Unix mode, and is refused and removed at once.
        EXPECT_THROW(win32::AdminOnlyFolder folder(parentPath), std::runtime_error);
        EXPECT_TRUE(fs::is_empty(parent.path()));
        GTEST_SKIP() << "this file system keeps no security descriptors (Wine): an admin-only folder is refused "
                        "here; making, finding again and replacing one needs Windows";
    }
    const std::wstring first = parentPath + L"veltrano-admin\\";
    {
        win32::AdminOnlyFolder made(parentPath);
        EXPECT_EQ(made.path(), first);
        // Held: it can be neither renamed nor removed meanwhile.
        EXPECT_FALSE(MoveFileW((parentPath + L"veltrano-admin").c_str(), (parentPath + L"moved").c_str()));
        win32::AdminOnlyFolder again(parentPath);
        EXPECT_EQ(again.path(), first);
    }
    // Loosened: everyone may add files. The next run makes a fresh one.
    PSECURITY_DESCRIPTOR loose = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x2;;;WD)", SDDL_REVISION_1, &loose, nullptr));
    ASSERT_TRUE(SetFileSecurityW((parentPath + L"veltrano-admin").c_str(), DACL_SECURITY_INFORMATION, loose));
    LocalFree(loose);
    win32::AdminOnlyFolder fresh(parentPath);
    EXPECT_EQ(fresh.path(), parentPath + L"veltrano-admin-1\\");
}

// The temporary folder for a run without administrator rights; for an
// elevated one (as every process under Wine is), its own folder in it, or
// none where no folder can be trusted.
TEST(AdminOnlyFolder, DownloadFolderFollowsTheRightsOfTheRun) {
    test::TempDir dir;
    wchar_t saved[32768] = {};
    const bool hadTmp = GetEnvironmentVariableW(L"TMP", saved, 32768) > 0;
    SetEnvironmentVariableW(L"TMP", dir.path().c_str());
    if (!win32::processIsElevated()) {
        EXPECT_EQ(downloadFolder(), tempFolder());
    } else if (test::fileSystemKeepsSecurity(dir.path())) {
        EXPECT_EQ(downloadFolder(), tempFolder() + u"veltrano-admin\\");
    } else {
        EXPECT_THROW(downloadFolder(), std::runtime_error);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    SetEnvironmentVariableW(L"TMP", hadTmp ? saved : nullptr);
}

}  // namespace
}  // namespace veltrano::platform
