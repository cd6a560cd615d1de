// The Windows installer as a user meets it, under Wine: a tagged copy asks a
// loopback distribution server, downloads the stand-in product installer in
// ranges, verifies and starts it; its windows are read and answered from
// here as a user would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <windows.h>
// After <windows.h>, which they need.
#include <oleacc.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/localised_texts.h"
#include "app/product_catalogue.h"
#include "dialog_checks.h"
#include "frontends/win32/dialog_layout.h"
#include "frontends/win32/resource.h"
#include "internet_settings.h"
#include "security_probe.h"
#include "support/text.h"
#include "testsupport/fixtures/installer_fixture.h"
#include "testsupport/fixtures/signed_reply.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: Wine on a loaded machine starts a process in seconds.
constexpr auto kPatience = 60s;
constexpr int32_t kBlockSize = 16 * 1024;
// The product the copies are tagged for: the first of the products file the
// build was configured with, so that a build of a publisher's own file tests
// its own product (code, window title, file names).
const ProductCatalogue& testProduct() {
    static const ProductCatalogue first = [] {
        ProductCatalogue product;
        product.index = 1;
        return product;
    }();
    return first;
}
std::string productCode() { return utf16ToUtf8(testProduct().code()); }
std::string productSlug() { return utf16ToUtf8(testProduct().slug()); }
std::wstring productName() {
    const std::u16string name = testProduct().displayName();
    return std::wstring(name.begin(), name.end());
}
// The progress dialog's title in English and in Russian.
std::wstring englishTitle() { return productName() + L" installation"; }
std::wstring russianTitle() {
    return L"\u0423\u0441\u0442\u0430\u043D\u043E\u0432\u043A\u0430 " + productName();
}
// Where the product's distribution request goes.
std::string distributionPath() {
    return testProduct().usesBrowserEndpoint() ? "/distr/info" : "/program_downloader.php";
}
// The tag's programId in capitals: the installer looks it up lower-cased.
std::string tagEntries() {
    std::string code = productCode();
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
    return "partnerId=p 100;programId=" + code + ";vid=7;";
}
constexpr int kExitLaunched = 0, kExitErrorNotice = 1, kExitInvalidInstaller = 2, kExitStopped = 3,
              kExitAlreadyRunning = 4;
// Control ids of the installer's dialogs.
constexpr int kStatusText = 1002, kProgressText = 1001, kMessageText = 1004;

fs::path ownFolder() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return fs::path(buffer).parent_path();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience) {
    const auto deadline = Clock::now() + patience;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Holds requests of the server until the test lets them through.
class Gate {
public:
    void close() { set(false); }
    void open() { set(true); }
    void pass() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [this] { return open_; });
    }

private:
    void set(bool open) {
        {
            std::lock_guard lock(mutex_);
            open_ = open;
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
};

// The publisher's distribution server and download server in one, on an
// ephemeral loopback port.
class DistributionServer {
public:
    explicit DistributionServer(std::string product) : product_(std::move(product)) {
        server_.Get("/probe", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("ok", "text/plain");
        });
        const httplib::Server::Handler distributionInfo = [this](const httplib::Request& request,
                                                                 httplib::Response& response) {
            {
                std::lock_guard lock(mutex_);
                partnerHeader_ = request.get_header_value("partnerId");
                productHeader_ = request.get_header_value("product");
            }
            info.pass();
            std::lock_guard lock(mutex_);
            response.set_content(serverError_ ? "{\"X-Message-Error\": " + std::to_string(*serverError_) + "}"
                                 : reply_     ? *reply_
                                              : reply(),
                                 "application/json");
        };
        // Both endpoints: the build's first product may be one that asks the browser's.
        server_.Get("/program_downloader.php", distributionInfo);
        server_.Get("/distr/info", distributionInfo);
        // The automatic proxy configuration of the proxy cases.
        server_.Get("/proxy.pac", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            response.set_content(pac_, "application/x-ns-proxy-autoconfig");
        });
        // Ranges are answered by the library (206 with Content-Range).
        server_.Get("/files/product.exe",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        if (!request.ranges.empty() &&
                            request.ranges.front().first >= static_cast<ssize_t>(product_.size() / 2)) {
                            secondHalf.pass();
                        }
                        response.set_content(product_, "application/octet-stream");
                    });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~DistributionServer() {
        info.open();
        secondHalf.open();
        server_.stop();
        thread_.join();
    }

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return "http://" + hostPort(); }
    void replyWithServerError(int code) {
        std::lock_guard lock(mutex_);
        serverError_ = code;
    }
    void replyWithoutError() {
        std::lock_guard lock(mutex_);
        serverError_.reset();
    }
    // The reply describing the product, as served unless replaced.
    std::string reply() const {
        return test::distributionReply(product_, kBlockSize, {url()}, "/files/product.exe", "1.2.3");
    }
    void replyWith(std::string body) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(body);
    }
    // The PAC file served at /proxy.pac.
    void servePac(std::string script) {
        std::lock_guard lock(mutex_);
        pac_ = std::move(script);
    }
    std::pair<std::string, std::string> headers() {
        std::lock_guard lock(mutex_);
        return {partnerHeader_, productHeader_};
    }

    Gate info;        // the distribution request
    Gate secondHalf;  // ranges in the second half of the file

private:
    const std::string product_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::optional<int> serverError_;
    std::optional<std::string> reply_;
    std::string pac_;
    std::mutex mutex_;
    std::string partnerHeader_, productHeader_;
};

std::wstring windowText(HWND window) {
    wchar_t buffer[1024] = {};
    SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000,
                        nullptr);
    return buffer;
}
std::wstring itemText(HWND dialog, int id) { return windowText(GetDlgItem(dialog, id)); }

// Window enumeration callbacks: named functions, since on 32-bit Windows they
// take the stdcall convention, which a lambda does not convert to.
struct WindowSearch {
    DWORD process;
    const std::wstring* caption;
    HWND found;
};
// Stops at a visible window of the searched process with the searched caption.
BOOL CALLBACK matchWindow(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<WindowSearch*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != search->process || !IsWindowVisible(window)) return TRUE;
    if (windowText(window) != *search->caption) return TRUE;
    search->found = window;
    return FALSE;
}
// Sets the bool at `found` when a child window says "Invalid installer!".
BOOL CALLBACK saysInvalidInstaller(HWND child, LPARAM found) {
    if (windowText(child) == L"Invalid installer!") *reinterpret_cast<bool*>(found) = true;
    return TRUE;
}
std::string narrow(const std::wstring& text) { return utf16ToUtf8(std::u16string(text.begin(), text.end())); }

void press(HWND dialog, int button) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, button)));
}

// Writes what the screen shows of a window as a 24-bit BMP.
bool saveScreenshot(HWND window, const fs::path& file) {
    RECT rect{};
    if (!GetWindowRect(window, &rect)) return false;
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    const HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    const HGDIOBJ previous = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    SelectObject(memory, previous);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof(info);
    info.biWidth = width;
    info.biHeight = height;  // rows bottom up
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    const int stride = (width * 3 + 3) & ~3;
    std::string pixels(static_cast<size_t>(stride) * height, '\0');
    const int rows = GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info),
                               DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (rows != height) return false;
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;
    header.bfOffBits = sizeof(header) + sizeof(info);
    header.bfSize = header.bfOffBits + static_cast<DWORD>(pixels.size());
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&header), sizeof(header));
    out.write(reinterpret_cast<const char*>(&info), sizeof(info));
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
    return static_cast<bool>(out);
}

// The keyboard focus in the thread that runs `window`.
HWND focusOf(HWND window) {
    GUITHREADINFO thread{};
    thread.cbSize = sizeof thread;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread)) return nullptr;
    return thread.hwndFocus;
}

// Types a chord (keys pressed in order, released the other way round) into
// `window`, brought to the front first, as through the keyboard itself: the
// system routes the keys to the focus of the foreground window.
void type(HWND window, std::initializer_list<WORD> keys) {
    SetForegroundWindow(window);
    eventually([&] { return GetForegroundWindow() == window; }, 5s);
    std::vector<INPUT> inputs;
    for (const WORD key : keys) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        inputs.push_back(input);
    }
    for (auto key = std::rbegin(keys); key != std::rend(keys); ++key) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = *key;
        input.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(input);
    }
    EXPECT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size());
}

// What a screen reader says a window is: its name as Microsoft Active
// Accessibility gives it to a client in another process.
std::optional<std::wstring> accessibleName(HWND window) {
    IAccessible* accessible = nullptr;
    if (FAILED(AccessibleObjectFromWindow(window, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                          reinterpret_cast<void**>(&accessible)))) {
        return std::nullopt;
    }
    VARIANT self{};
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    const HRESULT got = accessible->get_accName(self, &name);
    accessible->Release();
    if (FAILED(got)) return std::nullopt;
    std::wstring text = name ? std::wstring(name, SysStringLen(name)) : std::wstring();
    SysFreeString(name);
    return text;
}

// COM for this thread, as an accessibility client needs it.
struct ComThread {
    ComThread() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComThread() { CoUninitialize(); }
};

// How a run is started. The installer's manifest asks for administrator
// rights, and Wine gives them to every process: a limited run is started with
// the limited token linked to the test's own, as on Windows a user without
// administrator rights runs it.
enum class Rights { Limited, Elevated };

// The limited token linked to this process's elevated one.
HANDLE limitedToken() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    const bool got = GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size);
    CloseHandle(token);
    return got ? linked.LinkedToken : nullptr;
}

// One run of an installer copy, with its own temporary folder and settings.
class InstallerRun {
public:
    InstallerRun(const fs::path& program, const std::map<std::wstring, std::wstring>& overrides,
                 Rights rights = Rights::Limited) {
        std::map<std::wstring, std::wstring> environment;
        wchar_t* block = GetEnvironmentStringsW();
        for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
            const std::wstring text = entry;
            const size_t equals = text.find(L'=', 1);
            if (equals != std::wstring::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
        FreeEnvironmentStringsW(block);
        for (const auto& [name, value] : overrides) environment[name] = value;
        std::wstring newBlock;
        for (const auto& [name, value] : environment) newBlock += name + L"=" + value + L'\0';
        newBlock += L'\0';

        std::wstring commandLine = L"\"" + program.wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        const HANDLE limited = rights == Rights::Limited ? limitedToken() : nullptr;
        if (rights == Rights::Limited && !limited) ADD_FAILURE() << "no limited token: " << GetLastError();
        const BOOL started =
            limited
                ? CreateProcessAsUserW(limited, program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                       CREATE_UNICODE_ENVIRONMENT, newBlock.data(), nullptr, &startup,
                                       &process_)
                : CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                 CREATE_UNICODE_ENVIRONMENT, newBlock.data(), nullptr, &startup, &process_);
        if (!started) ADD_FAILURE() << "cannot start " << program << ": " << GetLastError();
        if (limited) CloseHandle(limited);
    }
    ~InstallerRun() {
        if (!process_.hProcess) return;
        if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_.hProcess, 99);
            WaitForSingleObject(process_.hProcess, 10000);
        }
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }

    // Whether the process runs with an elevated token.
    bool elevated() const {
        HANDLE token = nullptr;
        if (!process_.hProcess || !OpenProcessToken(process_.hProcess, TOKEN_QUERY, &token)) return false;
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        const bool got = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
        CloseHandle(token);
        return got && elevation.TokenIsElevated;
    }

    // The process's exit code, or nothing when it is still running.
    std::optional<DWORD> waitForExit(std::chrono::milliseconds patience = kPatience) {
        if (!process_.hProcess ||
            WaitForSingleObject(process_.hProcess, static_cast<DWORD>(patience.count())) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        return code;
    }

    // A visible top-level window of this process with that caption.
    HWND window(const std::wstring& caption) {
        WindowSearch search{process_.dwProcessId, &caption, nullptr};
        EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
        return search.found;
    }
    HWND waitForWindow(const std::wstring& caption) {
        HWND found = nullptr;
        eventually([&] { return (found = window(caption)) != nullptr; });
        return found;
    }

private:
    PROCESS_INFORMATION process_{};
};

class InstallerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        product_ = test::readFile(ownFolder() / "record-arguments.exe");
        ASSERT_GT(product_.size(), 4u * kBlockSize);
        server_.emplace(product_);
        installer_ = test::readFile(ownFolder() / "veltrano-installer-dev.exe");
        ASSERT_FALSE(installer_.empty());
        fs::create_directory(temp_.path() / "tmp");
    }

    // A tagged copy whose name carries the subalias af7 and characters
    // outside the ANSI code page.
    fs::path taggedCopy(const std::string& entries = tagEntries()) {
        const fs::path copy =
            temp_.path() / pathFromWide(u"\u0443\u0441\u0442\u0430\u043D\u043E\u0432\u043A\u0430+af7.exe");
        test::writeTaggedCopy(copy, installer_, entries);
        return copy;
    }

    // The user's language is the session's: the Russian cases run in a ctest
    // entry of their own with LANG=ru_RU.UTF-8.
    std::map<std::wstring, std::wstring> settings() {
        const std::wstring tmp = (temp_.path() / "tmp").wstring();
        const std::string host = server_->hostPort();
        return {{L"VELTRANO_DEV_CATALOGUE_HOST", std::wstring(host.begin(), host.end())},
                {L"VELTRANO_DEV_BROWSER_HOST", std::wstring(host.begin(), host.end())},
                {L"VELTRANO_DEV_PROBE_URL", L"http://" + std::wstring(host.begin(), host.end()) + L"/probe"},
                {L"VELTRANO_DEV_SERVER_SCHEME", L"http"},
                // A build's own reply and release keys sign with secrets the
                // tests do not hold: these runs trust none (replies are read
                // unsigned), and the signature cases give their own test key.
                {L"VELTRANO_DEV_REPLY_KEYS", L""},
                {L"VELTRANO_DEV_RELEASE_KEYS", L""},
                // Nor does a build's report path lead anywhere on the test's server.
                {L"VELTRANO_DEV_REPORT_PATH", L""},
                {L"TMP", tmp},
                {L"TEMP", tmp}};
    }

    std::string supportLog() const {
        return test::readFile(test::supportLogFile(temp_.path() / "tmp", productSlug()));
    }
    int32_t blockCount() const {
        return static_cast<int32_t>((product_.size() + kBlockSize - 1) / kBlockSize);
    }

    fs::path launchRecord() const {
        return test::destinationFile(temp_.path() / "tmp", productSlug(), product_).string() + ".args";
    }

    test::TempDir temp_;
    std::string product_;
    std::string installer_;
    std::optional<DistributionServer> server_;
};

TEST_F(InstallerE2E, DownloadsVerifiesAndLaunchesWithThePartnersArguments) {
    server_->info.close();
    server_->secondHalf.close();
    InstallerRun run(taggedCopy(), settings());
    // Not elevated: the files go to the temporary folder itself.
    EXPECT_FALSE(run.elevated());

    const HWND dialog = run.waitForWindow(englishTitle());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(itemText(dialog, kProgressText), L"Preparing to Install...");
    server_->info.open();
    EXPECT_TRUE(eventually(
        [&] { return itemText(dialog, kStatusText) == L"Version: 1.2.3. Preparing to Install..."; }));
    // Half the file is in, the rest held back: a progress line above zero.
    EXPECT_TRUE(eventually([&] {
        const std::wstring progress = itemText(dialog, kProgressText);
        return progress.starts_with(L"Progress: ") && progress != L"Progress: 0%";
    })) << narrow(itemText(dialog, kProgressText));
    std::this_thread::sleep_for(300ms);  // let the bar finish its animation
    EXPECT_TRUE(saveScreenshot(dialog, ownFolder() / "artifacts" / "progress-dialog.bmp"));
    server_->secondHalf.open();

    EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitLaunched));
    ASSERT_TRUE(eventually([&] { return fs::exists(launchRecord()); }));
    const std::string record = test::readFile(launchRecord());
    const std::string commandLine = record.substr(0, record.find('\n'));
    EXPECT_NE(commandLine.find(" /partnerId="), std::string::npos) << commandLine;
    EXPECT_NE(commandLine.find(" /vid=7"), std::string::npos) << commandLine;
    EXPECT_NE(commandLine.find(" /subalias=af7"), std::string::npos) << commandLine;
    // One argument per value, the blank in the partner's id included.
    EXPECT_EQ(record.substr(record.find('\n') + 1), "/partnerId=p 100\n/vid=7\n/subalias=af7\n");
    EXPECT_EQ(server_->headers(), std::make_pair(std::string("p 100"), productCode()));
    // The launched file is the one the server described, block for block.
    EXPECT_EQ(test::readFile(test::destinationFile(temp_.path() / "tmp", productSlug(), product_)), product_);
    // Written through one handle no one else could write beside, and held
    // against writers from then on until it started: what this run verified
    // on its way in is not hashed again.
    EXPECT_NE(
        supportLog().find("check before launch: 0 of " + std::to_string(blockCount()) + " blocks hashed"),
        std::string::npos);
}

// A program that holds the download file open for writing from before the
// run could change it at any time up to the start: the run still downloads
// into it, but hashes every block before launch, and the block that program
// changed while the run waited to open the file is refused.
TEST_F(InstallerE2E, AFileAnotherProgramHoldsForWritingIsHashedWholeAndAChangeIsRefused) {
    const fs::path destination = test::destinationFile(temp_.path() / "tmp", productSlug(), product_);
    const HANDLE other = CreateFileW(destination.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    InstallerRun run(taggedCopy(), settings());
    // The launch waits for the other program to let go of the file, as for a
    // virus scanner: meanwhile that program writes a block.
    const bool waiting = eventually(
        [&] { return supportLog().find("launch: opening the installer failed") != std::string::npos; });
    EXPECT_TRUE(waiting) << supportLog();
    OVERLAPPED second{};
    second.Offset = kBlockSize;
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(other, "changed", 7, &written, &second));
    CloseHandle(other);

    const HWND notice = run.waitForWindow(L"Error!");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(itemText(notice, kMessageText), L"Internal Error.The program will be automatically closed!");
    press(notice, IDCANCEL);
    EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitErrorNotice));
    EXPECT_FALSE(fs::exists(launchRecord()));
    const std::string log = supportLog();
    EXPECT_NE(log.find("dest file: others may write it too"), std::string::npos) << log;
    const std::string all = std::to_string(blockCount());
    EXPECT_NE(log.find("check before launch: " + all + " of " + all + " blocks hashed"), std::string::npos)
        << log;
    EXPECT_NE(log.find("block 1 does not match its digest"), std::string::npos) << log;
}

// A web page can have the browser save a DLL into the Downloads folder beside
// the installer. Saved there under the name of a DLL the installer or the
// system code in it loads, and outside the KnownDLLs, Windows would load it
// from there first. The names are the ones WINEDLLOVERRIDES sets
// native-first ("name=n,b", as Windows loads such a DLL): Wine reads the
// overrides of a process's start from the environment of the test itself, so
// ctest's entry for this case sets them (tests/win32/CMakeLists.txt).
std::vector<std::string> nativeFirstDlls() {
    std::vector<std::string> names;
    const char* overrides = std::getenv("WINEDLLOVERRIDES");
    std::istringstream entries(overrides ? overrides : "");
    for (std::string entry; std::getline(entries, entry, ';');) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || entry.substr(equals + 1) != "n,b") continue;
        std::istringstream dlls(entry.substr(0, equals));
        for (std::string name; std::getline(dlls, name, ',');) names.push_back(name);
    }
    return names;
}

TEST_F(InstallerE2E, LoadsNoDllSavedBesideIt) {
    const std::vector<std::string> planted = nativeFirstDlls();
    if (planted.empty())
        GTEST_SKIP() << "no DLL set native-first in WINEDLLOVERRIDES (ctest's planting entry sets them)";
    const fs::path copy = taggedCopy();
    const std::string dll = test::readFile(ownFolder() / "planted-dll.dll");
    ASSERT_FALSE(dll.empty());
    for (const std::string& name : planted)
        std::ofstream(copy.parent_path() / (name + ".dll"), std::ios::binary) << dll;
    {
        // Elevated, as the manifest asks: what runs in it runs with every right.
        InstallerRun run(copy, settings(), Rights::Elevated);
        EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitLaunched));
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(launchRecord()); }));
    for (const std::string& name : planted) {
        EXPECT_FALSE(fs::exists(copy.parent_path() / (name + ".dll.loaded")))
            << name << ".dll beside the copy was loaded into it";
    }
}

TEST_F(InstallerE2E, ServerErrorShowsTheNoticeAndEnds) {
    server_->replyWithServerError(5);
    InstallerRun run(taggedCopy(), settings());

    const HWND notice = run.waitForWindow(L"Error!");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(itemText(notice, kMessageText),
              L"Server Error (system code: 5). The program will be automatically closed!");
    EXPECT_EQ(itemText(notice, IDOK), L"Yes");
    EXPECT_EQ(itemText(notice, IDCANCEL), L"No");
    // The notice is modal to the progress dialog.
    const HWND dialog = run.window(englishTitle());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(GetWindow(notice, GW_OWNER), dialog);
    EXPECT_TRUE(eventually([&] { return !IsWindowEnabled(dialog); }));

    press(notice, IDCANCEL);
    EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitErrorNotice));
    EXPECT_FALSE(fs::exists(launchRecord()));
}

std::string repeated(const std::string& text, std::size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// Replies an installer must not act on end in "Internal Error." with nothing
// launched: unsigned or wrongly signed ones for an installer with keys, and
// hostile ones (far too large, full of values, nested without end) for any
// installer, without exhausting its memory or its stack.
TEST_F(InstallerE2E, RefusedAndHostileRepliesEndInAnInternalErrorAndASignedOneInstalls) {
    const test::TestSigningKey key(1);
    const std::string keys = key.publicKeyText();
    const std::string reply = server_->reply();
    const std::string members = reply.substr(0, reply.rfind('}'));
    struct Case {
        const char* name;
        std::string reply;
        bool withKeys;
    };
    const Case cases[] = {
        {"unsigned", reply, true},
        {"signed for another product", test::signedReply(reply, productCode() + "_other", key), true},
        {"16 MB with an unused array", members + ",\"unused\":[" + repeated("1,", 8000000) + "1]}", false},
        {"one million empty digests",
         "{\"sha1-parts\":[" + repeated("\"\",", 1000000) + "\"\"]," + reply.substr(1), false},
        {"nested a million levels deep", members + ",\"unused\":" + std::string(1000000, '[') + "}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->replyWith(c.reply);
        auto environment = settings();
        if (c.withKeys) environment[L"VELTRANO_DEV_REPLY_KEYS"] = std::wstring(keys.begin(), keys.end());
        InstallerRun run(taggedCopy(), environment);
        const HWND notice = run.waitForWindow(L"Error!");
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(itemText(notice, kMessageText),
                  L"Internal Error.The program will be automatically closed!");
        press(notice, IDCANCEL);
        EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitErrorNotice));
        EXPECT_FALSE(fs::exists(launchRecord()));
    }

    server_->replyWith(test::signedReply(reply, productCode(), key));
    auto environment = settings();
    environment[L"VELTRANO_DEV_REPLY_KEYS"] = std::wstring(keys.begin(), keys.end());
    InstallerRun run(taggedCopy(), environment);
    EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitLaunched));
    EXPECT_TRUE(eventually([&] { return fs::exists(launchRecord()); }));
}

// The copy as built, with the reply keys the build was configured with
// (VELTRANO_REPLY_KEYS, none in a development build): an unsigned reply, and
// one signed by a key the build does not hold, end in "Internal Error." with
// nothing launched.
TEST_F(InstallerE2E, TheBuildsOwnReplyKeysRefuseWhatTheyDidNotSign) {
    if (std::string_view(VELTRANO_TEST_BUILD_REPLY_KEYS).empty())
        GTEST_SKIP() << "this build trusts no reply keys (VELTRANO_REPLY_KEYS): it reads replies unsigned";
    const test::TestSigningKey stranger(1);
    const std::string reply = server_->reply();
    for (const std::string& served : {reply, test::signedReply(reply, productCode(), stranger)}) {
        server_->replyWith(served);
        auto environment = settings();
        environment.erase(L"VELTRANO_DEV_REPLY_KEYS");
        environment.erase(L"VELTRANO_DEV_RELEASE_KEYS");
        InstallerRun run(taggedCopy(), environment);
        const HWND notice = run.waitForWindow(L"Error!");
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(itemText(notice, kMessageText),
                  L"Internal Error.The program will be automatically closed!");
        press(notice, IDCANCEL);
        EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitErrorNotice));
        EXPECT_FALSE(fs::exists(launchRecord()));
    }
}

// The notice runs on the workflow thread, owned by the progress dialog. One
// that falls due while the stop question is open waits until the question is
// answered: after "No, continue" it opens; after a confirmed stop, which makes
// the user-interface thread wait for the workflow thread, it gives way
// unshown instead of waiting for that thread.
TEST_F(InstallerE2E, ANoticeDueWhileTheStopQuestionIsOpenWaitsForTheAnswer) {
    for (const int answer : {IDCANCEL, IDOK}) {
        SCOPED_TRACE(answer);
        server_->info.close();
        server_->replyWithServerError(9);
        InstallerRun run(taggedCopy(), settings());
        const HWND dialog = run.waitForWindow(englishTitle());
        ASSERT_NE(dialog, nullptr);

        PostMessageW(dialog, WM_CLOSE, 0, 0);
        const HWND question = run.waitForWindow(L"Closing of downloader");
        ASSERT_NE(question, nullptr);
        server_->info.open();
        // The workflow has its error now, but no notice opens over the question.
        EXPECT_FALSE(eventually([&] { return run.window(L"Error!") != nullptr; }, 3s));

        press(question, answer);
        if (answer == IDOK) {
            EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitStopped));
            continue;
        }
        const HWND notice = run.waitForWindow(L"Error!");
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(GetWindow(notice, GW_OWNER), dialog);
        press(notice, IDOK);
        EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitErrorNotice));
    }
}

// The progress dialog and its boxes without a mouse: the focus starts on the
// progress bar, Esc and Alt+F4 ask the stop question as the close box does,
// Tab moves between the buttons, Enter and Space press the focused one, Esc
// in a box answers its second button. Screen readers find a name on every
// control: the bar named after the status line, the boxes' message and
// buttons after their texts.
TEST_F(InstallerE2E, TheKeyboardAloneAnswersTheDialogsAndEveryControlHasAName) {
    const ComThread com;
    const std::wstring question = L"Closing of downloader";
    server_->info.close();
    server_->secondHalf.close();
    InstallerRun run(taggedCopy(), settings());
    const HWND dialog = run.waitForWindow(englishTitle());
    ASSERT_NE(dialog, nullptr);
    const HWND bar = GetDlgItem(dialog, IDC_PROGRESS_BAR);
    EXPECT_TRUE(eventually([&] { return focusOf(dialog) == bar; }));
    // Before the reply the bar is named after the one line there is, then
    // after the status line.
    EXPECT_EQ(accessibleName(bar), std::optional<std::wstring>(L"Preparing to Install..."));
    server_->info.open();
    const std::wstring status = L"Version: 1.2.3. Preparing to Install...";
    EXPECT_TRUE(eventually([&] { return accessibleName(bar) == status; }))
        << narrow(accessibleName(bar).value_or(L"(none)"));
    EXPECT_EQ(accessibleName(GetDlgItem(dialog, IDC_STATUS_TEXT)), status);
    EXPECT_TRUE(eventually([&] {
        return accessibleName(GetDlgItem(dialog, IDC_PROGRESS_TEXT)).value_or(L"").starts_with(L"Progress: ");
    }));

    // Esc asks; the question opens with the focus on its default, "Yes".
    type(dialog, {VK_ESCAPE});
    HWND box = run.waitForWindow(question);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(eventually([&] { return focusOf(box) == GetDlgItem(box, IDOK); }));
    EXPECT_EQ(accessibleName(GetDlgItem(box, IDC_MESSAGE_TEXT)),
              std::optional<std::wstring>(L"Do you want to stop download process?"));
    EXPECT_EQ(accessibleName(GetDlgItem(box, IDOK)), std::optional<std::wstring>(L"Yes"));
    EXPECT_EQ(accessibleName(GetDlgItem(box, IDCANCEL)), std::optional<std::wstring>(L"No, continue"));
    // Tab to "No, continue"; Enter presses the focused button, not the
    // default one: the run goes on.
    type(box, {VK_TAB});
    EXPECT_TRUE(eventually([&] { return focusOf(box) == GetDlgItem(box, IDCANCEL); }));
    type(box, {VK_RETURN});
    EXPECT_TRUE(eventually([&] { return run.window(question) == nullptr; }));
    EXPECT_FALSE(run.waitForExit(1s));

    // Alt+F4 asks as well; Esc answers the question with "No, continue".
    type(dialog, {VK_MENU, VK_F4});
    box = run.waitForWindow(question);
    ASSERT_NE(box, nullptr);
    type(box, {VK_ESCAPE});
    EXPECT_TRUE(eventually([&] { return run.window(question) == nullptr; }));
    EXPECT_FALSE(run.waitForExit(1s));

    // Space presses the focused "Yes": the run stops.
    type(dialog, {VK_ESCAPE});
    box = run.waitForWindow(question);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(eventually([&] { return focusOf(box) == GetDlgItem(box, IDOK); }));
    type(box, {VK_SPACE});
    std::this_thread::sleep_for(500ms);
    server_->secondHalf.open();
    EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitStopped));
    EXPECT_FALSE(fs::exists(launchRecord()));

    // An error notice comes to the front by itself, so that the keys reach
    // it without a click: the focus on its first button, its message and
    // buttons named; Enter answers.
    server_->replyWithServerError(5);
    InstallerRun failing(taggedCopy(), settings());
    const HWND notice = failing.waitForWindow(L"Error!");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == notice; }, 10s));
    EXPECT_TRUE(eventually([&] { return focusOf(notice) == GetDlgItem(notice, IDOK); }));
    EXPECT_EQ(accessibleName(GetDlgItem(notice, IDC_MESSAGE_TEXT)),
              std::optional<std::wstring>(
                  L"Server Error (system code: 5). The program will be automatically closed!"));
    EXPECT_EQ(accessibleName(GetDlgItem(notice, IDOK)), std::optional<std::wstring>(L"Yes"));
    EXPECT_EQ(accessibleName(GetDlgItem(notice, IDCANCEL)), std::optional<std::wstring>(L"No"));
    type(notice, {VK_RETURN});
    EXPECT_EQ(failing.waitForExit(), std::optional<DWORD>(kExitErrorNotice));
}

// The DPI of the Windows display settings (the LogPixels values Wine reads
// when a process starts) for as long as it lives; the values before are put
// back, so that the other tests of the prefix run at the DPI they had.
class DisplayDpi {
public:
    explicit DisplayDpi(DWORD dpi) {
        for (Value& value : values_) {
            DWORD size = sizeof value.before;
            value.had = RegGetValueW(value.root, value.key, L"LogPixels", RRF_RT_REG_DWORD, nullptr,
                                     &value.before, &size) == ERROR_SUCCESS;
            EXPECT_TRUE(set(value, &dpi)) << "cannot set the DPI";
        }
    }
    ~DisplayDpi() {
        for (Value& value : values_) set(value, value.had ? &value.before : nullptr);
    }

private:
    struct Value {
        HKEY root;
        const wchar_t* key;
        DWORD before = 0;
        bool had = false;
    };
    // Sets the value, or deletes it without one.
    static bool set(const Value& value, const DWORD* dpi) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(value.root, value.key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS) {
            return false;
        }
        const LSTATUS status = dpi ? RegSetValueExW(key, L"LogPixels", 0, REG_DWORD,
                                                    reinterpret_cast<const BYTE*>(dpi), sizeof *dpi)
                                   : RegDeleteValueW(key, L"LogPixels");
        RegCloseKey(key);
        return status == ERROR_SUCCESS;
    }
    Value values_[2] = {{HKEY_CURRENT_USER, L"Control Panel\\Desktop"},
                        {HKEY_CURRENT_CONFIG, L"Software\\Fonts"}};
};

// This thread sees other windows in their own pixels, unscaled (per-monitor
// DPI awareness), while it lives.
class PhysicalPixels {
public:
    PhysicalPixels() {
        if (set_) previous_ = set_(reinterpret_cast<HANDLE>(-3));  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE
    }
    ~PhysicalPixels() {
        if (set_ && previous_) set_(previous_);
    }

private:
    using SetContext = HANDLE(WINAPI*)(HANDLE);
    const SetContext set_ = reinterpret_cast<SetContext>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
    HANDLE previous_ = nullptr;
};

// At 96, 144 and 192 DPI the progress dialog, the stop question and an error
// notice (the longest message) are laid out from their templates in the font
// made for the DPI, every control inside the client area and every text
// fitting its control; screenshots of each are kept beside the tests
// (artifacts/), the build keeps them as PNG.
TEST_F(InstallerE2E, TheDialogsFitTheirTextsAtEveryDpi) {
    const PhysicalPixels physical;
    const fs::path installer = ownFolder() / "veltrano-installer-dev.exe";
    const HMODULE resources =
        LoadLibraryExW(installer.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(resources, nullptr);
    const std::optional<DialogTemplate> progressLayout = loadDialogTemplate(resources, IDD_PROGRESS);
    const std::optional<DialogTemplate> boxLayout = loadDialogTemplate(resources, IDD_MESSAGE_BOX);
    FreeLibrary(resources);
    ASSERT_TRUE(progressLayout && boxLayout);
    const fs::path artifacts = ownFolder() / "artifacts";
    LONG widthAt96 = 0;
    for (const UINT dpi : {96u, 144u, 192u}) {
        SCOPED_TRACE(std::to_string(dpi) + " DPI");
        const std::string suffix = "-" + std::to_string(dpi) + "dpi.bmp";
        const DisplayDpi display(dpi);
        auto environment = settings();
        const fs::path tmp = temp_.path() / ("tmp-" + std::to_string(dpi));
        fs::create_directories(tmp);
        environment[L"TMP"] = environment[L"TEMP"] = tmp.wstring();

        server_->replyWithoutError();
        server_->secondHalf.close();
        InstallerRun run(taggedCopy(), environment);
        const HWND dialog = run.waitForWindow(englishTitle());
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(eventually([&] {
            const std::wstring progress = itemText(dialog, kProgressText);
            return progress.starts_with(L"Progress: ") && progress != L"Progress: 0%";
        }));
        std::this_thread::sleep_for(300ms);  // the bar's animation
        test::expectLaidOutForDpi(dialog, *progressLayout, dpi);
        // Drawn at the DPI, not at 96 and scaled up.
        RECT client{};
        GetClientRect(dialog, &client);
        if (dpi == 96) widthAt96 = client.right;
        const LONG scaled = MulDiv(widthAt96, static_cast<int>(dpi), 96);
        EXPECT_NEAR(client.right, scaled, scaled / 5);
        EXPECT_TRUE(saveScreenshot(dialog, artifacts / ("progress-dialog" + suffix)));

        PostMessageW(dialog, WM_CLOSE, 0, 0);
        const HWND question = run.waitForWindow(L"Closing of downloader");
        ASSERT_NE(question, nullptr);
        std::this_thread::sleep_for(300ms);
        test::expectLaidOutForDpi(question, *boxLayout, dpi);
        EXPECT_TRUE(saveScreenshot(question, artifacts / ("stop-question" + suffix)));
        press(question, IDOK);
        std::this_thread::sleep_for(500ms);
        server_->secondHalf.open();
        EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitStopped));

        server_->replyWithServerError(5);
        InstallerRun failing(taggedCopy(), environment);
        const HWND notice = failing.waitForWindow(L"Error!");
        ASSERT_NE(notice, nullptr);
        std::this_thread::sleep_for(300ms);
        test::expectLaidOutForDpi(notice, *boxLayout, dpi);
        EXPECT_TRUE(saveScreenshot(notice, artifacts / ("error-notice" + suffix)));
        press(notice, IDCANCEL);
        EXPECT_EQ(failing.waitForExit(), std::optional<DWORD>(kExitErrorNotice));
    }
    server_->replyWithoutError();
}

TEST_F(InstallerE2E, RussianTextsAndAStopConfirmedOnTheSecondAsking) {
    ASSERT_EQ(GetUserDefaultUILanguage(), 0x0419) << "run with LANG=ru_RU.UTF-8";
    server_->info.close();
    InstallerRun run(taggedCopy(), settings());

    const HWND dialog = run.waitForWindow(russianTitle());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(itemText(dialog, kProgressText),
              L"\u041F\u043E\u0434\u0433\u043E\u0442\u043E\u0432\u043A\u0430 \u043A \u0443\u0441\u0442\u0430"
              L"\u043D\u043E\u0432\u043A\u0435...");

    const std::wstring question =
        L"\u0417\u0430\u0433\u0440\u044B\u0442\u0438\u0435 \u043F\u0440\u043E\u0433\u0440"
        L"\u0430\u043C\u043C\u044B";
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    HWND box = run.waitForWindow(question);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(
        itemText(box, kMessageText),
        L"\u0425\u043E\u0442\u0438\u0442\u0435 \u043B\u0438 \u0432\u044B \u0437\u0430\u0432\u0435\u0440\u0448"
        L"\u0438\u0442\u044C \u043F\u0440\u043E\u0446\u0435\u0441\u0441 \u0437\u0430\u0433\u0440\u0443\u0437"
        L"\u043A\u0438?");
    EXPECT_EQ(itemText(box, IDOK), L"\u0414\u0430");
    EXPECT_EQ(itemText(box, IDCANCEL),
              L"\u041D\u0435\u0442, \u043F\u0440\u043E\u0434\u043E\u043B\u0436\u0438\u0442\u044C");
    press(box, IDCANCEL);  // "No, continue": the run goes on
    EXPECT_TRUE(eventually([&] { return run.window(question) == nullptr; }));
    EXPECT_FALSE(run.waitForExit(1s));

    PostMessageW(dialog, WM_CLOSE, 0, 0);
    box = run.waitForWindow(question);
    ASSERT_NE(box, nullptr);
    press(box, IDOK);
    // The workflow still waits for the server; once answered it sees the stop.
    std::this_thread::sleep_for(500ms);
    server_->info.open();
    EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitStopped));
    EXPECT_FALSE(fs::exists(launchRecord()));
}

TEST_F(InstallerE2E, RussianSessionUntaggedCopyReportsAnInvalidInstallerInEnglish) {
    ASSERT_EQ(GetUserDefaultUILanguage(), 0x0419) << "run with LANG=ru_RU.UTF-8";
    const fs::path copy = temp_.path() / "setup.exe";
    test::writeFile(copy, installer_);
    InstallerRun run(copy, settings());

    // The start-up report is English in every language.
    const HWND box = run.waitForWindow(L"Error!");
    ASSERT_NE(box, nullptr);
    bool saysInvalid = false;
    EnumChildWindows(box, saysInvalidInstaller, reinterpret_cast<LPARAM>(&saysInvalid));
    EXPECT_TRUE(saysInvalid);
    EXPECT_EQ(run.window(russianTitle()), nullptr);
    press(box, IDOK);
    EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitInvalidInstaller));
}

// A double click starts a second copy while the first still downloads: the
// second brings the first one's window back and ends, and a first run that
// was killed leaves nothing that stops the next one.
TEST_F(InstallerE2E, ASecondRunBringsTheFirstForwardAndAKilledRunBlocksNothing) {
    server_->info.close();
    std::optional<InstallerRun> first(std::in_place, taggedCopy(), settings());
    const HWND dialog = first->waitForWindow(englishTitle());
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_MINIMIZE);
    ASSERT_TRUE(eventually([&] { return IsIconic(dialog) != FALSE; }));

    // Another copy of the same product, as a partner's second download is.
    const fs::path secondCopy = temp_.path() / "setup+af7.exe";
    test::writeTaggedCopy(secondCopy, installer_, tagEntries());
    InstallerRun second(secondCopy, settings());
    EXPECT_EQ(second.waitForExit(), std::optional<DWORD>(kExitAlreadyRunning));
    EXPECT_TRUE(eventually([&] { return !IsIconic(dialog); }));
    EXPECT_EQ(second.window(englishTitle()), nullptr);
    EXPECT_EQ(second.window(L"Error!"), nullptr);

    first.reset();  // terminated: its handle to the mutex is closed by the system
    server_->info.open();
    InstallerRun next(secondCopy, settings());
    EXPECT_EQ(next.waitForExit(), std::optional<DWORD>(kExitLaunched));
    EXPECT_TRUE(eventually([&] { return fs::exists(launchRecord()); }));
}

// A limited and an elevated run, each through a whole installation, as the
// installer's manifest (administrator rights) makes every run on Windows. An
// elevated run keeps its files in a folder of the temporary folder that only
// SYSTEM and Administrators can write; under Wine, which keeps no security
// descriptors on files and runs elevated and limited processes as the same
// user, in the temporary folder itself, as a limited run. The diagnostic log
// says which folder and why, and that the run asked Windows to start it again
// after updates.
TEST_F(InstallerE2E, LimitedAndElevatedRunsInstallWhereTheirRightsAllow) {
    const bool wine = test::underWine();
    const bool securityKept = test::fileSystemKeepsSecurity(temp_.path());
    struct Case {
        const char* name;
        Rights rights;
        // The folder of the files, inside the temporary folder; "" for itself.
        const char* folder;
        const char* logLine;
    };
    const Case cases[] = {
        {"limited", Rights::Limited, "", "download folder: not elevated: the temporary folder "},
        wine ? Case{"elevated under Wine", Rights::Elevated, "", "download folder: elevated under Wine "}
             : Case{"elevated", Rights::Elevated, "veltrano-admin", "download folder: elevated: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!wine && !securityKept && c.rights == Rights::Elevated) {
            ADD_FAILURE()
                << "the temporary folder keeps no security descriptors: no elevated run can install";
            continue;
        }
        const fs::path tmp = temp_.path() / c.name;
        const fs::path log = temp_.path() / (std::string(c.name) + ".log");
        fs::create_directories(tmp);
        auto environment = settings();
        environment[L"TMP"] = environment[L"TEMP"] = tmp.wstring();
        environment[L"VELTRANO_DEV_LOG_PATH"] = log.wstring();
        InstallerRun run(taggedCopy(), environment, c.rights);
        EXPECT_EQ(run.elevated(), c.rights == Rights::Elevated);

        EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitLaunched));
        const fs::path folder = tmp / c.folder;
        const fs::path downloaded = test::destinationFile(folder, productSlug(), product_);
        EXPECT_EQ(test::readFile(downloaded), product_);
        EXPECT_TRUE(fs::exists(test::stateFile(folder, product_)));
        EXPECT_TRUE(eventually([&] { return fs::exists(downloaded.string() + ".args"); }));
        // Nothing but the admin-only folder in the temporary folder when one
        // is used: no file of the run lies where others could write.
        if (*c.folder) {
            for (const fs::directory_entry& entry : fs::directory_iterator(tmp)) {
                EXPECT_EQ(entry.path().filename(), c.folder) << entry.path();
            }
        }
        const std::string logged = test::readFile(log);
        EXPECT_NE(logged.find(c.logLine), std::string::npos) << logged;
        EXPECT_NE(
            logged.find("restart: registered with Windows for restarts after updates and reboots: done"),
            std::string::npos)
            << logged;
    }
}

// nginx serving https on loopback, started around these tests by ctest
// (tests/win32/tls-server): its folder beside the tests, its port in "port".
class HttpsE2E : public InstallerE2E {
protected:
    void SetUp() override {
        InstallerE2E::SetUp();
        std::string port = test::readFile(tlsFolder_ / "port");
        while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
        ASSERT_FALSE(port.empty()) << "no https server: run under ctest (tests/win32/tls-server)";
        // By name: libcurl matches only DNS names of a certificate when it
        // verifies against a CA file with Schannel, no IP addresses.
        host_ = "localhost:" + port;
        const fs::path published = tlsFolder_ / "published";
        fs::create_directories(published / "replies");
        fs::create_directories(published / "files" / "files");
        test::writeFile(published / "replies" / (productCode() + ".json"),
                        test::distributionReply(product_, kBlockSize, {"https://" + host_},
                                                "/files/product.exe", "1.2.3"));
        test::writeFile(published / "files" / "files" / "product.exe", product_);
    }

    // Every address on the https server; `caFile` the authorities trusted
    // instead of the Windows certificate store, none when empty.
    std::map<std::wstring, std::wstring> httpsSettings(const fs::path& tmp, const fs::path& caFile) {
        std::map<std::wstring, std::wstring> environment = settings();
        const std::wstring host(host_.begin(), host_.end());
        environment[L"VELTRANO_DEV_CATALOGUE_HOST"] = host;
        environment[L"VELTRANO_DEV_BROWSER_HOST"] = host;
        environment[L"VELTRANO_DEV_PROBE_URL"] = L"https://" + host + L"/";
        environment[L"VELTRANO_DEV_SERVER_SCHEME"] = L"https";
        if (!caFile.empty()) environment[L"VELTRANO_DEV_CA_FILE"] = caFile.wstring();
        environment[L"TMP"] = environment[L"TEMP"] = tmp.wstring();
        return environment;
    }

    void expectLaunched(InstallerRun& run, const fs::path& tmp) {
        EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitLaunched));
        const fs::path downloaded = test::destinationFile(tmp, productSlug(), product_);
        EXPECT_EQ(test::readFile(downloaded), product_);
        EXPECT_TRUE(eventually([&] { return fs::exists(downloaded.string() + ".args"); }));
    }

    void expectCertificateRefused(InstallerRun& run, const fs::path& tmp) {
        const HWND notice = run.waitForWindow(L"Error!");
        ASSERT_NE(notice, nullptr);
        // libcurl's code for a peer certificate that does not verify.
        EXPECT_EQ(itemText(notice, kMessageText),
                  L"Download Error (system code: 60). The program will be automatically closed!");
        press(notice, IDCANCEL);
        EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitErrorNotice));
        // Nothing but the support log, which names the failure.
        const fs::path log = test::supportLogFile(tmp, productSlug());
        for (const fs::directory_entry& entry : fs::directory_iterator(tmp)) EXPECT_EQ(entry.path(), log);
        EXPECT_NE(test::readFile(log).find("\r\ndistribution request: download error 60: "),
                  std::string::npos);
    }

    const fs::path tlsFolder_ = ownFolder() / "tls-server";
    std::string host_;
};

// The test authority in the current user's root store for as long as it lives.
class TrustedInTheStore {
public:
    explicit TrustedInTheStore(const std::string& pem) {
        DWORD size = 0;
        CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                                  nullptr))
            return;
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (store_) {
            CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, &certificate_);
        }
    }
    ~TrustedInTheStore() {
        if (certificate_) CertDeleteCertificateFromStore(certificate_);
        if (store_) CertCloseStore(store_, 0);
    }
    bool added() const { return certificate_ != nullptr; }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT certificate_ = nullptr;
};

// Schannel as the development hook uses it: the whole installation over
// https, trusting the test authority's file, and refusing a certificate of
// another authority with the download-error notice.
TEST_F(HttpsE2E, DownloadsOverHttpsTrustingTheAuthoritysFile) {
    struct Case {
        const char* name;
        fs::path caFile;
        bool trusted;
    };
    const Case cases[] = {
        {"the authority's file", tlsFolder_ / "authority" / "ca.pem", true},
        {"the file of an authority that did not sign", tlsFolder_ / "stranger" / "ca.pem", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tmp = temp_.path() / (c.trusted ? "trusted" : "untrusted");
        fs::create_directories(tmp);
        InstallerRun run(taggedCopy(), httpsSettings(tmp, c.caFile));
        if (c.trusted) {
            expectLaunched(run, tmp);
        } else {
            expectCertificateRefused(run, tmp);
        }
    }
}

// Schannel with the authorities a build compiles in (VELTRANO_CA_FILE, given
// to libcurl from memory): they alone are trusted.
TEST_F(HttpsE2E, TrustsTheAuthoritiesCompiledIn) {
    struct Case {
        const char* name;
        fs::path pem;
        bool trusted;
    };
    const Case cases[] = {
        {"the authority compiled in", tlsFolder_ / "authority" / "ca.pem", true},
        {"another authority compiled in", tlsFolder_ / "stranger" / "ca.pem", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tmp = temp_.path() / (c.trusted ? "compiled-trusted" : "compiled-untrusted");
        fs::create_directories(tmp);
        std::map<std::wstring, std::wstring> environment = httpsSettings(tmp, {});
        environment[L"VELTRANO_DEV_COMPILED_CA"] = c.pem.wstring();
        InstallerRun run(taggedCopy(), environment);
        if (c.trusted) {
            expectLaunched(run, tmp);
        } else {
            expectCertificateRefused(run, tmp);
        }
    }
}

// Schannel as the release program has it: no file, the Windows certificate
// store decides. Wine's Schannel validates no server certificate on its own
// (it ignores automatic validation), so there any certificate would pass:
// the test says so and stops where Windows is needed.
TEST_F(HttpsE2E, TrustsTheWindowsCertificateStore) {
    const fs::path untrusted = temp_.path() / "untrusted";
    fs::create_directories(untrusted);
    {
        InstallerRun run(taggedCopy(), httpsSettings(untrusted, {}));
        // Either the refusal's notice or the end of a run that went through.
        std::optional<DWORD> exit;
        ASSERT_TRUE(eventually([&] { return (exit = run.waitForExit(0ms)) || run.window(L"Error!"); }));
        if (exit == std::optional<DWORD>(kExitLaunched)) {
            GTEST_SKIP()
                << "this Schannel (Wine) accepted a certificate that no authority of the Windows store "
                   "signed: it does not validate server certificates itself; the store's trust needs "
                   "Windows";
        }
        ASSERT_FALSE(exit) << "ended with " << *exit;
        expectCertificateRefused(run, untrusted);
    }
    const fs::path trusted = temp_.path() / "trusted";
    fs::create_directories(trusted);
    TrustedInTheStore store(test::readFile(tlsFolder_ / "authority" / "ca.pem"));
    ASSERT_TRUE(store.added()) << GetLastError();
    InstallerRun run(taggedCopy(), httpsSettings(trusted, {}));
    expectLaunched(run, trusted);
}

// squid on loopback, started around these tests by ctest
// (tests/win32/squid-proxy): "open" lets every request through, "basic" only
// one signed in with Basic, "ntlm" one signed in with NTLM. The user's
// Internet settings point at them, as Internet Explorer writes them.
class ProxiesE2E : public InstallerE2E {
protected:
    struct Squid {
        std::string hostPort;
        fs::path log;
    };

    void SetUp() override {
        InstallerE2E::SetUp();
        for (const char* name : {"open", "basic", "ntlm"}) {
            std::string port = test::readFile(squidFolder_ / name / "port");
            while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
            ASSERT_FALSE(port.empty()) << "no squid: run under ctest (tests/win32/squid-proxy)";
            squids_[name] = {"127.0.0.1:" + port, squidFolder_ / name / "access.log"};
        }
    }

    // The access log's lines from `from` on, each "METHOD URL STATUS USER RANGE".
    static std::vector<std::string> logLines(const Squid& squid, size_t from = 0) {
        std::vector<std::string> lines;
        std::istringstream log(test::readFile(squid.log));
        std::string line;
        for (size_t i = 0; std::getline(log, line); ++i)
            if (i >= from) lines.push_back(line);
        return lines;
    }
    static size_t count(const std::vector<std::string>& lines, const std::string& start) {
        return static_cast<size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); }));
    }

    // Runs a fresh installation (nothing left to resume) to its end, in a
    // temporary folder of its own: the launched stand-in of an earlier run
    // may still hold its file. The launch record's path when it launched.
    std::optional<fs::path> install(const std::string& folder) {
        const fs::path tmp = temp_.path() / folder;
        fs::create_directories(tmp);
        auto environment = settings();
        environment[L"TMP"] = environment[L"TEMP"] = tmp.wstring();
        InstallerRun run(taggedCopy(), environment);
        const std::optional<DWORD> exit = run.waitForExit();
        EXPECT_EQ(exit, std::optional<DWORD>(kExitLaunched));
        if (exit != std::optional<DWORD>(kExitLaunched)) return std::nullopt;
        return test::destinationFile(tmp, productSlug(), product_).string() + ".args";
    }

    std::wstring proxyNotice() const {
        const LocalisedTexts english(0x0409);
        const std::u16string text = english.text(kTextProxyRefused) + english.text(kTextWillClose);
        return std::wstring(text.begin(), text.end());
    }

    const fs::path squidFolder_ = ownFolder() / "squid-proxy";
    std::map<std::string, Squid> squids_;
};

// Each form of the Internet settings: the run goes through squid or directly,
// and either way installs. squid's log shows the distribution request and the
// ranged transfers of the runs that went through it.
TEST_F(ProxiesE2E, ProxiesOfTheInternetSettingsCarryTheRun) {
    const Squid& squid = squids_["open"];
    const std::string server = server_->hostPort();
    const std::string pac = server_->url() + "/proxy.pac";
    const std::string toSquid =
        "function FindProxyForURL(url, host) { return \"PROXY " + squid.hostPort + "\"; }";
    const std::string direct = "function FindProxyForURL(url, host) { return \"DIRECT\"; }";
    struct Case {
        const char* name;
        test::InternetSettings settings;
        std::string script;  // of the PAC file
        bool throughSquid;
    };
    const Case cases[] = {
        {"classic host:port", {squid.hostPort, "", "", false}, "", true},
        {"per scheme", {"http=" + squid.hostPort + ";https=127.0.0.1:1", "", "", false}, "", true},
        {"per scheme, https only", {"https=" + squid.hostPort, "", "", false}, "", false},
        {"bypassed by a pattern", {squid.hostPort, "<local>;127.0.0.*", "", false}, "", false},
        {"bypassed by host and port", {squid.hostPort, "*.corp.example " + server, "", false}, "", false},
        {"a SOCKS proxy that does not answer", {"socks=127.0.0.1:1", "", "", false}, "", false},
        {"PAC naming squid", {"", "", pac, false}, toSquid, true},
        {"PAC saying DIRECT", {"", "", pac, false}, direct, false},
        {"PAC that cannot be fetched", {"", "", server_->url() + "/missing.pac", false}, "", false},
        {"manual proxy dead, PAC naming squid", {"127.0.0.1:1", "", pac, false}, toSquid, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->servePac(c.script);
        const test::ScopedInternetSettings internetSettings(c.settings);
        const size_t before = logLines(squid).size();
        const std::optional<fs::path> record = install("proxies-" + std::to_string(&c - cases));
        ASSERT_TRUE(record);
        EXPECT_TRUE(eventually([&] { return fs::exists(*record); }));
        const std::string distribution = "GET " + server_->url() + distributionPath() + " 200";
        const std::string range = "GET " + server_->url() + "/files/product.exe 206";
        if (c.throughSquid) {
            // squid writes a line once its exchange is over. One range
            // request may span several blocks: the file comes in one or more.
            EXPECT_TRUE(eventually([&] {
                const auto lines = logLines(squid, before);
                return count(lines, distribution) == 1 && count(lines, range) >= 1;
            })) << test::readFile(squid.log);
        } else {
            std::this_thread::sleep_for(500ms);
            const auto lines = logLines(squid, before);
            EXPECT_EQ(count(lines, distribution), 0u);
            EXPECT_EQ(count(lines, range), 0u);
        }
    }
}

// A proxy that wants a sign-in the installer has no way to give (Basic: the
// installer offers only the user's own logon, and never asks) ends the run
// with the proxy's notice; the server is never asked.
TEST_F(ProxiesE2E, AProxyThatRefusesTheInstallerShowsItsNotice) {
    const Squid& squid = squids_["basic"];
    const test::ScopedInternetSettings internetSettings({squid.hostPort, "", "", false});
    const size_t before = logLines(squid).size();
    InstallerRun run(taggedCopy(), settings());
    const HWND notice = run.waitForWindow(L"Error!");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(itemText(notice, kMessageText), proxyNotice());
    press(notice, IDCANCEL);
    EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitErrorNotice));
    EXPECT_EQ(server_->headers(), std::make_pair(std::string(), std::string()));
    EXPECT_TRUE(eventually([&] {
        return count(logLines(squid, before), "GET " + server_->url() + distributionPath() + " 407") == 1;
    })) << test::readFile(squid.log);
    EXPECT_FALSE(fs::exists(launchRecord()));
}

// A proxy that asks for NTLM gets the user's own logon through SSPI, with
// nothing asked and nothing stored. Wine's SSPI signs in as the logged-on
// user only through Samba's ntlm_auth with cached credentials, which a build
// machine does not have; there the proxy refuses, and the notice says so.
TEST_F(ProxiesE2E, AProxyAskingForNtlmGetsTheUsersLogon) {
    const Squid& squid = squids_["ntlm"];
    const test::ScopedInternetSettings internetSettings({squid.hostPort, "", "", false});
    const size_t before = logLines(squid).size();
    InstallerRun run(taggedCopy(), settings());
    HWND notice = nullptr;
    const bool ended = eventually([&] {
        notice = run.window(L"Error!");
        return notice != nullptr || run.waitForExit(0ms).has_value();
    });
    ASSERT_TRUE(ended);
    if (notice) {
        const std::wstring text = itemText(notice, kMessageText);
        press(notice, IDCANCEL);
        run.waitForExit();
        EXPECT_EQ(text, proxyNotice());
        GTEST_SKIP() << "Wine's SSPI cannot sign in as the logged-on user (it needs Samba's ntlm_auth with "
                        "cached credentials); the proxy refused and the notice said so. squid's log: "
                     << [&] {
                            std::string lines;
                            for (const std::string& line : logLines(squid, before)) lines += line + "; ";
                            return lines;
                        }();
    }
    EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitLaunched));
    // squid writes a line once its exchange is over, which may be after the run ends.
    EXPECT_TRUE(eventually([&] {
        return count(logLines(squid, before), "GET " + server_->url() + distributionPath() + " 200") == 1;
    })) << test::readFile(squid.log);
}

// ------------------------------------------------ an unhealthy first mirror

// What a parked domain or a network's sign-in page sends.
constexpr char kParkingPage[] =
    "<!DOCTYPE html>\n<html><head><title>This domain is parked</title></head><body></body></html>\n";

// A first mirror unhealthy in one of the ways mirrors really are, on a
// loopback port of its own.
class FaultyMirror {
public:
    enum class Fault { NotFound, Gone, Unavailable, WholeFile, HtmlPage, Trickle, Garbage };

    FaultyMirror(Fault fault, std::string product) : fault_(fault), product_(std::move(product)) {
        // Garbage: the file's size, but every byte changed.
        if (fault_ == Fault::Garbage)
            for (char& c : product_) c = static_cast<char>(~c);
        server_.Get("/files/product.exe", [this](const httplib::Request& request,
                                                 httplib::Response& response) { answer(request, response); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FaultyMirror() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void answer(const httplib::Request& request, httplib::Response& response) {
        switch (fault_) {
            case Fault::NotFound:
            case Fault::Gone:
            case Fault::Unavailable:
                response.status = fault_ == Fault::NotFound ? 404 : fault_ == Fault::Gone ? 410 : 503;
                response.set_content("no file here", "text/plain");
                break;
            case Fault::WholeFile:
            case Fault::HtmlPage:
                // Answered as they are: the range is not applied.
                const_cast<httplib::Request&>(request).ranges.clear();
                response.status = 200;
                if (fault_ == Fault::WholeFile)
                    response.set_content(product_, "application/octet-stream");
                else
                    response.set_content(kParkingPage, "text/html");
                break;
            case Fault::Trickle:
                // The right headers, then two bytes every half second.
                response.set_content_provider(product_.size(), "application/octet-stream",
                                              [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                                  if (stopping_) return false;
                                                  std::this_thread::sleep_for(500ms);
                                                  sink.write(product_.data() + offset,
                                                             std::min<size_t>(2, length));
                                                  return !stopping_.load();
                                              });
                break;
            case Fault::Garbage:
                response.set_content(product_, "application/octet-stream");
                break;
        }
    }

    const Fault fault_;
    std::string product_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

// The reply's first mirror is unhealthy, the second (the distribution
// server's own copy) has the file: each run installs from the second, and
// the support log names why the first was left. The trickle is left after a
// shortened bound.
TEST_F(InstallerE2E, AnUnhealthyFirstMirrorNeverBlocksTheInstall) {
    using Fault = FaultyMirror::Fault;
    struct Case {
        const char* name;
        Fault fault;
        const char* reason;  // the end of "server 1 of 2 left: ..."
    };
    const Case cases[] = {
        {"404", Fault::NotFound, "answers 404: the file is not there"},
        {"410", Fault::Gone, "answers 410: the file is gone"},
        {"503", Fault::Unavailable, "answers 503 (unavailable)"},
        {"200 with the whole file", Fault::WholeFile, "ignores ranges: answers 200 with the whole file"},
        {"HTML page", Fault::HtmlPage,
         "sends an HTML page instead of the file (a parking, sign-in or error page)"},
        {"trickle", Fault::Trickle, "it answers but delivers no verified block"},
        {"garbage bytes", Fault::Garbage, "does not match its block digest: a stale or damaged file"},
    };
    const fs::path tmp = temp_.path() / "tmp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp);
        fs::create_directory(tmp);
        FaultyMirror first(c.fault, product_);
        server_->replyWith(test::distributionReply(product_, kBlockSize, {first.url(), server_->url()},
                                                   "/files/product.exe", "1.2.3"));
        std::map<std::wstring, std::wstring> environment = settings();
        if (c.fault == Fault::Trickle) environment[L"VELTRANO_DEV_MIRROR_BOUND_MS"] = L"2000";

        InstallerRun run(taggedCopy(), environment);
        EXPECT_EQ(run.waitForExit(), std::optional<DWORD>(kExitLaunched));
        EXPECT_TRUE(eventually([&] { return fs::exists(launchRecord()); }));
        const std::string log = test::readFile(test::supportLogFile(tmp, productSlug()));
        const size_t left = log.find("\r\nserver 1 of 2 left: ");
        ASSERT_NE(left, std::string::npos) << log;
        const size_t begin = left + 2;
        const std::string line = log.substr(begin, log.find("\r\n", begin) - begin);
        EXPECT_TRUE(line.ends_with(c.reason)) << line;
        EXPECT_EQ(log.find("server 2 of 2 left:"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace veltrano
