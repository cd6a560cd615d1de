#include <gtest/gtest.h>
#include <windows.h>
// After <windows.h>, which they need.
#include <sddl.h>
#include <shellapi.h>

#include <chrono>
#include <cstddef>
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
#include "platform/win32/scanner_retry.h"
#include "platform/win32/wine.h"
#include "security_probe.h"
#include "support/diagnostic_log.h"
#include "support/text.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path ownFolder() { return fs::path(pathFromWide(ownExecutablePath())).parent_path(); }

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
// The check before launch hashes on as many threads as the process may run
// on: under an affinity mask that is the mask's count, not the machine's.
TEST(PlatformWin32, UsableProcessorsAreTheAffinityMasks) {
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    const DWORD_PTR lowest = process & (~process + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    const int32_t underMask = usableProcessorCount();
    SetProcessAffinityMask(GetCurrentProcess(), process);
    EXPECT_EQ(underMask, 1);
}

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

// A virus scanner holds the freshly written installer for a moment: a helper
// process holds it without sharing for two seconds, and the launch, started
// meanwhile, waits and starts it once the helper lets go.
TEST_F(LaunchTest, WaitsForAProgramThatHoldsTheFile) {
    const fs::path log = dir_ / "diagnostic.log";
    DiagnosticLog::instance().open(log.u16string());
    std::wstring commandLine =
        L"\"" + (ownFolder() / "hold-file.exe").wstring() + L"\" \"" + installer_.wstring() + L"\" 2000";
    // The helper dies with the test: it runs in a job that is killed when its handle closes.
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION helper{};
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                               nullptr, nullptr, &startup, &helper));
    AssignProcessToJobObject(job, helper.hProcess);
    ResumeThread(helper.hThread);
    const fs::path held = installer_.wstring() + L".held";
    for (int i = 0; i < 600 && !fs::exists(held); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(held)) << "the helper holds the file";

    const bool started =
        launchProgram(installer_.u16string(), {u"/vid=1"}, [](int64_t size, const ReadFileRange& read) {
            char first = 0;
            return size > 0 && read(0, &first, 1);
        });

    EXPECT_TRUE(started);
    EXPECT_EQ(waitForRecord(), "  /vid=1\n/vid=1\n");
    EXPECT_EQ(WaitForSingleObject(helper.hProcess, 30000), WAIT_OBJECT_0);
    DWORD helperExit = 1;
    GetExitCodeProcess(helper.hProcess, &helperExit);
    EXPECT_EQ(helperExit, 0u);
    CloseHandle(helper.hThread);
    CloseHandle(helper.hProcess);
    CloseHandle(job);
    // Each wait is logged.
    const std::string lines = test::readFile(log);
    EXPECT_NE(lines.find("launch: opening the installer failed with error 32 (held by another program"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("giving up"), std::string::npos) << lines;
}

// The waits grow and end within their limit; a failure of another kind is
// not waited for.
TEST(ScannerRetry, WaitsWithinItsLimitForAHeldFileOnly) {
    EXPECT_TRUE(win32::heldByAnotherProgram(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(win32::heldByAnotherProgram(ERROR_LOCK_VIOLATION));
    EXPECT_TRUE(win32::heldByAnotherProgram(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(win32::heldByAnotherProgram(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(win32::heldByAnotherProgram(ERROR_BAD_FORMAT));

    win32::ScannerRetry other;
    EXPECT_FALSE(other.waitAfter("opening", ERROR_FILE_NOT_FOUND));

    // Waits of 100 and 200 ms fit in half a second; the next one (400) does not.
    win32::ScannerRetry retry(500ms);
    EXPECT_TRUE(retry.waitAfter("opening", ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(retry.waitAfter("opening", ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(retry.waitAfter("starting", ERROR_ACCESS_DENIED));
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
        {L"O:BAD:P", true, "an empty DACL: no one but the owner may even re-grant"},
        {L"O:WDD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, "owned by Everyone"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;GW;;;BU)", false, "generic write for users"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x100;;;BU)", false, "users may change attributes"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x10;;;BU)", false, "users may write extended attributes"},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x2000000;;;BU)", false, "maximum allowed for users"},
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

    // Built by hand, what Wine's SDDL reader does not make: a null DACL, which
    // lets everyone in (Wine reads the SDDL for it as an empty DACL, which
    // lets no one in), and an object entry, whose grant is not judged.
    alignas(DWORD) BYTE administrators[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE users[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
    size = sizeof users;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
    alignas(DWORD) BYTE objectEntries[256];
    ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(objectEntries), sizeof objectEntries, ACL_REVISION_DS));
    ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(objectEntries), ACL_REVISION_DS, FILE_ALL_ACCESS,
                                    administrators));
    // An allowing object entry without object types: the header, the mask,
    // the flags, then the SID (Wine has no AddAccessAllowedObjectAce).
    alignas(DWORD) BYTE objectEntry[sizeof(ACCESS_ALLOWED_OBJECT_ACE) + SECURITY_MAX_SID_SIZE] = {};
    auto* entry = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(objectEntry);
    const DWORD sidOffset = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
    entry->Header.AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
    entry->Header.AceSize = static_cast<WORD>(sidOffset + GetLengthSid(users));
    entry->Mask = FILE_ALL_ACCESS;
    ASSERT_TRUE(CopySid(GetLengthSid(users), objectEntry + sidOffset, users));
    ASSERT_TRUE(AddAce(reinterpret_cast<PACL>(objectEntries), ACL_REVISION_DS, MAXDWORD, objectEntry,
                       entry->Header.AceSize));
    struct HandMade {
        const char* what;
        PACL dacl;
    };
    const HandMade handMade[] = {
        {"a null DACL", nullptr},
        {"users in an object entry", reinterpret_cast<PACL>(objectEntries)},
    };
    for (const HandMade& c : handMade) {
        SCOPED_TRACE(c.what);
        SECURITY_DESCRIPTOR descriptor;
        ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, administrators, FALSE));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, c.dacl, FALSE));
        ASSERT_TRUE(SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
        EXPECT_FALSE(win32::isAdminOnlySecurity(&descriptor));
    }
}

TEST(AdminOnlyFolder, IsMadeOnceFoundAgainAndReplacedWhenLoosened) {
    test::TempDir parent;
    const std::wstring parentPath = parent.path().wstring() + L"\\";
    if (!test::fileSystemKeepsSecurity(parent.path())) {
        // Wine: the folder is made, reads back as the user's with a DACL
        // from its Unix mode, and is refused and removed at once.
        EXPECT_THROW(win32::AdminOnlyFolder folder(parentPath), std::runtime_error);
        EXPECT_TRUE(fs::is_empty(parent.path()));
        GTEST_SKIP()
            << "this file system keeps no security descriptors (Wine): an admin-only folder is refused "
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

// A folder's security is only worth checking where the file system keeps
// it. Each refusal names its cause: the text is all a publisher gets to see,
// in the diagnostic log.
TEST(AdminOnlyFolder, RefusesWhereNoSecurityCanBeKeptAndSaysWhy) {
    test::TempDir onDisk;
    struct Case {
        const char* what;
        fs::path parent;
        const char* because;
    };
    std::vector<Case> cases;
    if (!test::fileSystemKeepsSecurity(onDisk.path())) {
        // Wine's disks: the file system claims to keep security, but a
        // folder made with a descriptor reads back without it.
        cases.push_back(
            {"security claimed, not kept", onDisk.path(), "did not keep its security descriptor"});
    }
    // Wine cannot ask a tmpfs volume about its file system: the refusal comes
    // before anything is made.
    const fs::path memory = fs::path(L"Z:\\dev\\shm") / ("veltrano-" + std::to_string(GetCurrentProcessId()));
    std::error_code error;
    if (test::underWine() && fs::create_directory(memory, error) &&
        !win32::fileSystemOf(memory.wstring() + L"\\")) {
        cases.push_back({"a volume that cannot be asked", memory, "cannot be asked"});
    }
    if (cases.empty()) GTEST_SKIP() << "every folder here keeps security: refusals need Wine or a FAT volume";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            win32::AdminOnlyFolder folder(c.parent.wstring() + L"\\");
            ADD_FAILURE() << "accepted " << c.parent;
        } catch (const std::runtime_error& refused) {
            EXPECT_NE(std::string(refused.what()).find(c.because), std::string::npos) << refused.what();
            EXPECT_NE(std::string(refused.what()).find(c.parent.string()), std::string::npos)
                << refused.what();
        }
        EXPECT_TRUE(fs::is_empty(c.parent));
    }
    fs::remove(memory, error);
}

// The temporary folder for a run without administrator rights; for an
// elevated one (as every process under Wine is), its own folder in it, or
// none where no folder can be trusted; under Wine the temporary folder, as a
// limited run. The diagnostic log says which and why.
TEST(AdminOnlyFolder, DownloadFolderFollowsTheRightsOfTheRun) {
    test::TempDir dir;
    // The log has no close: it lives beside the tests, not in a folder that
    // goes away while the process still holds it.
    const fs::path log = ownFolder() / "artifacts" / "download-folder.log";
    fs::create_directories(log.parent_path());
    fs::remove(log);
    DiagnosticLog::instance().open(log.u16string());
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directory(tmp);
    wchar_t saved[32768] = {};
    const bool hadTmp = GetEnvironmentVariableW(L"TMP", saved, 32768) > 0;
    SetEnvironmentVariableW(L"TMP", tmp.c_str());
    const std::string tmpText = utf16ToUtf8(tempFolder());
    std::string expectedLine;
    if (!win32::processIsElevated()) {
        EXPECT_EQ(downloadFolder(), tempFolder());
        expectedLine = "download folder: not elevated: the temporary folder " + tmpText;
    } else if (test::underWine()) {
        EXPECT_EQ(downloadFolder(), tempFolder());
        EXPECT_TRUE(fs::is_empty(tmp));
        expectedLine = "download folder: elevated under Wine " + *win32::wineVersion() +
                       ", which keeps no security descriptors on files and separates no elevated user: "
                       "the temporary folder " +
                       tmpText + ", as a limited run";
    } else if (test::fileSystemKeepsSecurity(tmp)) {
        EXPECT_EQ(downloadFolder(), tempFolder() + u"veltrano-admin\\");
        expectedLine = "download folder: elevated: " + tmpText + "veltrano-admin\\, confirmed";
    } else {
        EXPECT_THROW(downloadFolder(), std::runtime_error);
        EXPECT_TRUE(fs::is_empty(tmp));
        expectedLine = "download folder: elevated run refused: ";
    }
    SetEnvironmentVariableW(L"TMP", hadTmp ? saved : nullptr);
    EXPECT_NE(test::readFile(log).find(expectedLine), std::string::npos) << test::readFile(log);
}

}  // namespace
}  // namespace veltrano::platform
