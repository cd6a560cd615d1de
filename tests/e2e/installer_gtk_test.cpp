// The GTK front end under a virtual X server: the progress window with its
// title and texts, the stop question behind the close box, and the start-up
// error. Screenshots land in the build directory (tests/artifacts/).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "testsupport/program_runner.h"
#include "testsupport/http_test_server.h"
#include "testsupport/installer_fixture.h"
#include "testsupport/range_server.h"
#include "testsupport/temp_dir.h"

#ifdef VELTRANO_TEST_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace veltrano {
namespace {

#ifdef VELTRANO_TEST_X11

using test::ChildOptions;
using test::RangeServer;
using test::TempDir;

const std::string kDevInstaller = VELTRANO_BINARY_DIR "/tests/veltrano-installer-dev";
const std::string kReleaseInstaller = VELTRANO_BINARY_DIR "/bin/veltrano-installer";
const std::filesystem::path kArtifacts = VELTRANO_BINARY_DIR "/tests/artifacts";

// Looks in these three fixed folders in this order, not in PATH, and returns the first executable
// match. An empty result means the program is missing, which SetUp turns into a skipped test.
std::string findProgram(const std::string& name) {
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// A virtual X server on a display number it picks itself.
class VirtualDisplay {
public:
    // Starts Xvfb and blocks until it reports its display number through a pipe: "99" and a
    // newline become the name ":99". On failure name_ stays empty instead of an exception being
    // thrown, and SetUp checks for that.
    VirtualDisplay() {
        const std::string xvfb = findProgram("Xvfb");
        if (xvfb.empty()) return;
        int report[2];
        // A plain pipe has no close-on-exec flag, so the write end is still open in Xvfb after
        // execl and its number can be passed as -displayfd.
        if (pipe(report) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            const std::string fd = std::to_string(report[1]);
            execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and buffered output
            // inherited from the test process, and it closes the write end, so the parent reads
            // end of file.
            _exit(127);
        }
        // Must come before the read loop: while the parent itself holds a write end, a server that
        // died without reporting would never produce end of file and the loop would hang.
        close(report[1]);
        std::string number;
        char c;
        while (read(report[0], &c, 1) == 1 && c != '\n') number += c;
        close(report[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~VirtualDisplay() {
        // The check also matters when fork failed: kill with -1 would signal every process the
        // user may signal. waitpid then reaps the server, so that it is gone when the destructor
        // returns.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// A client of the virtual display that finds windows by title and presses
// their close box the way a window manager does.
class X11Client {
public:
    // XOpenDisplay gives null when it cannot connect. The other methods use display_ unchecked, so
    // callers assert connected() first.
    explicit X11Client(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~X11Client() {
        if (display_) XCloseDisplay(display_);
    }
    bool connected() const { return display_ != nullptr; }

    std::string title(::Window window) const {
        const Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string text;
        // The length 1024 counts 32-bit units, so at most 4096 bytes of title are read. A window
        // without the property, or with one of another type, yields an empty title.
        if (XGetWindowProperty(display_, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                               &data) == Success &&
            data) {
            text.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return text;
    }

    // A viewable top-level window with this title, or 0.
    ::Window find(const std::string& wanted) const { return search(DefaultRootWindow(display_), wanted); }

    ::Window waitFor(const std::string& wanted, std::chrono::seconds timeout) const {
        // Polls every 100 ms and returns 0 at the deadline. The steady clock keeps the limit right
        // when the system time changes.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::Window window = find(wanted)) return window;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    }

    bool waitGone(const std::string& wanted, std::chrono::seconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!find(wanted)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Asks the program to close the window instead of destroying it, so the program may answer
    // with a question of its own; the progress window test depends on that.
    void pressCloseBox(::Window window) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        // Format 32 makes Xlib send the data.l values, here the protocol atom and a timestamp.
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        XSendEvent(display_, window, False, NoEventMask, &event);
        // Xlib buffers requests. Without the flush the message could stay unsent while the test
        // waits for the program to exit.
        XFlush(display_);
    }

private:
    ::Window search(::Window window, const std::string& wanted) const {
        XWindowAttributes attributes;
        // Walks the tree depth first, testing a window before its children. IsViewable requires
        // that the window and all its ancestors are mapped, so a hidden window with the right
        // title does not count.
        if (XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable &&
            title(window) == wanted) {
            return window;
        }
        ::Window root, parent, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return 0;
        ::Window found = 0;
        for (unsigned int i = 0; i < count && !found; ++i) found = search(children[i], wanted);
        if (children) XFree(children);
        return found;
    }

    Display* display_;
};

class InstallerGtkTest : public ::testing::Test {
protected:
    // The display member is already constructed here, so its name can be checked. A missing tool
    // skips the test, while an Xvfb that is installed but does not start fails it.
    void SetUp() override {
        if (findProgram("Xvfb").empty() || findProgram("import").empty()) GTEST_SKIP() << "Xvfb or import missing";
        if (!std::filesystem::exists(kDevInstaller)) GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
        std::filesystem::create_directories(kArtifacts);
        probe.setReply(200, "probe");
        record = work / "launch-record.txt";
    }

    // One host serves as both catalogue and browser host. LC_ALL gets no value because it would
    // override LANG, and the proxy variables get none because they could divert loopback requests.
    ChildOptions options(const std::string& host) const {
        ChildOptions o;
        o.environment = {
            {"DISPLAY", display.name()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XAUTHORITY", std::nullopt},
            {"TMPDIR", tempFolder.path().string()},
            {"VELTRANO_DEV_CATALOGUE_HOST", host},
            {"VELTRANO_DEV_BROWSER_HOST", host},
            {"VELTRANO_DEV_PROBE_URL", probe.url("/")},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", std::nullopt},
            {"http_proxy", std::nullopt},
            {"HTTP_PROXY", std::nullopt},
            {"NO_AT_BRIDGE", "1"},
        };
        return o;
    }

    // Takes a picture of the whole screen; true when the file was written.
    bool screenshot(const std::string& name) const {
        const auto path = kArtifacts / name;
        // Removing an older picture first makes the final check meaningful: the file can then only
        // come from this call, whose exit status is not looked at.
        std::filesystem::remove(path);
        ChildOptions o;
        o.arguments = {"-display", display.name(), "-window", "root", path.string()};
        test::runChild(findProgram("import"), o, std::chrono::seconds(60));
        return std::filesystem::exists(path) && std::filesystem::file_size(path) > 0;
    }

    // Declared first and therefore destroyed last, after the other members and the test's own
    // X11Client, which still needs the server to close its connection.
    VirtualDisplay display;
    TempDir tempFolder;
    TempDir work;
    test::HttpTestServer probe;
    test::HttpTestServer catalogue;
    std::filesystem::path record;
};

TEST_F(InstallerGtkTest, ProgressWindowAndItsCloseBoxQuestion) {
    const std::string content = test::standInInstaller(record, 600 * 1024);
    RangeServer mirror(content, "/files/setup.exe");
    // The content is 614400 bytes, 300 times this limit, which keeps the download going while the
    // windows are examined.
    mirror.setRateLimit(2 * 1024);
    catalogue.setReply(200, test::distributionReply(content, 8 * 1024, {mirror.baseUrl()}, "/files/setup.exe", "3.1"));
    // The part between '+' and '.' in the file name comes back below as /subalias=af7; partnerId
    // and vid come from the tag.
    const auto installer = work / "setup+af7.exe";
    test::writeTaggedCopy(installer, test::readFile(kDevInstaller), "partnerId=p7;programId=vs;vid=9;");
    chmod(installer.c_str(), 0755);

    test::BackgroundChild run(installer.string(), options(catalogue.hostPort()));
    X11Client x(display.name());
    ASSERT_TRUE(x.connected());
    const ::Window window = x.waitFor("Veltrano Sweeper installation", std::chrono::seconds(60));
    ASSERT_NE(window, 0u);
    // Let the status line and a few progress reports arrive.
    ASSERT_TRUE(mirror.waitForRequests(1, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(screenshot("gtk-progress-window.png"));

    x.pressCloseBox(window);
    const ::Window question = x.waitFor("Closing of downloader", std::chrono::seconds(30));
    ASSERT_NE(question, 0u);
    // A window is viewable before its contents are painted, so the picture waits a little.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(screenshot("gtk-stop-question.png"));

    // Closing the question is "No, continue": the window stays and the run goes on.
    x.pressCloseBox(question);
    EXPECT_TRUE(x.waitGone("Closing of downloader", std::chrono::seconds(30)));
    EXPECT_NE(x.find("Veltrano Sweeper installation"), 0u);
    // Lifted only after the window was checked: a download that finished earlier could have closed
    // it.
    mirror.setRateLimit(0);

    const test::ChildResult result = run.wait(std::chrono::seconds(120));
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    // The launched program is a separate process and may write its record after the installer has
    // exited.
    const auto launch = test::waitForLaunch(record, std::chrono::seconds(20));
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->sha1, test::sha1Text(content));
    EXPECT_THAT(launch->arguments, ::testing::ElementsAre("/partnerId=p7", "/vid=9", "/subalias=af7"));
}

TEST_F(InstallerGtkTest, InvalidInstallerShowsOneErrorBox) {
    // Runs the release binary as built, with no payload tag added by the test.
    test::BackgroundChild run(kReleaseInstaller, options("127.0.0.1:1"));
    X11Client x(display.name());
    ASSERT_TRUE(x.connected());
    const ::Window box = x.waitFor("Error!", std::chrono::seconds(60));
    ASSERT_NE(box, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(screenshot("gtk-invalid-installer.png"));
    EXPECT_EQ(x.find("caption"), 0u);  // the progress window never showed
    x.pressCloseBox(box);
    EXPECT_EQ(run.wait(std::chrono::seconds(60)).exitStatus, 2);
}

TEST_F(InstallerGtkTest, ASecondRunSaysTheFirstOneIsRunning) {
    const auto installer = work / "setup.exe";
    test::writeTaggedCopy(installer, test::readFile(kDevInstaller), "programId=vs;");
    chmod(installer.c_str(), 0755);
    // The first run, on the console, waits for the distribution server.
    catalogue.setSilent(true);
    ChildOptions console = options(catalogue.hostPort());
    // The first run opens no window on the console, so the box found below belongs to the second.
    console.arguments = {"--console"};
    test::BackgroundChild first(installer.string(), console);
    // The request shows that the first run is past its start-up; starting the second any sooner
    // would leave open which of them counts as first.
    ASSERT_TRUE(catalogue.waitForRequests(1, std::chrono::seconds(60)));

    test::BackgroundChild second(installer.string(), options(catalogue.hostPort()));
    X11Client x(display.name());
    ASSERT_TRUE(x.connected());
    // A box with the window's title and one button; no progress window.
    const ::Window box = x.waitFor("Veltrano Sweeper installation", std::chrono::seconds(60));
    ASSERT_NE(box, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(screenshot("gtk-already-running.png"));
    x.pressCloseBox(box);
    EXPECT_EQ(second.wait(std::chrono::seconds(60)).exitStatus, 4);
    // The single request is the first run's, so the second stopped before asking the server.
    EXPECT_EQ(catalogue.requests().size(), 1u);
}

#else

// Keeps the suite visible as skipped in builds without X11.
TEST(InstallerGtkTest, NeedsX11) { GTEST_SKIP() << "built without X11"; }

#endif

}  // namespace
}  // namespace veltrano
