/*
 * Starts an Xvfb server for tests and works with its windows as an X client. The server's
 * constructor runs Xvfb as a child and reads the display number it reports through a pipe; name_
 * stays empty when no number arrives. A client then opens that display by name, and its finding
 * and waiting methods all come down to one recursive walk of the window tree. Windows may vanish
 * between two requests, so a process-wide error handler lets a failed request return to its
 * caller.
 */
#include "testsupport/virtual_display.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "testsupport/program_runner.h"

namespace veltrano::test {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

// Xlib's default handler ends the process on any error. Errors here answer a
// request about a window that has just gone away (BadWindow): the call then
// reports failure, which the client takes as "not found". Anything else is
// printed and otherwise treated the same way.
int tolerateXError(Display* display, XErrorEvent* error) {
    if (error->error_code != BadWindow) {
        char text[256] = {};
        XGetErrorText(display, error->error_code, text, sizeof text);
        std::fprintf(stderr, "X error ignored: %s (request %d)\n", text, error->request_code);
    }
    // Xlib ignores the value; returning at all is what keeps the process running.
    return 0;
}

}  // namespace

std::string findSystemProgram(const std::string& name) {
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

VirtualDisplay::VirtualDisplay() {
    const std::string xvfb = findSystemProgram("Xvfb");
    if (xvfb.empty()) return;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    const std::string logPath = (folder_ / "xvfb.log").string();
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
        // -displayfd 3 makes Xvfb report its display number on descriptor 3, so the pipe's write
        // end has to reach the child under that number.
        server_ = std::make_unique<GuardedChild>(
            ChildStart{.argv = {xvfb, "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                       .output = log,
                       .errors = log,
                       .passOn = report[1]});
        // The callback holds its own copy of the path, since the local one ends with the
        // constructor.
        server_->setReport([logPath] { return readFileTail(logPath, 4096); });
        close(log);
    }
    // While this process kept a write end open, read would never see end-of-file, and an Xvfb that
    // died early would cost the whole start limit.
    close(report[1]);
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    // One deadline covers the whole number: each poll gets only the time left, so bytes arriving
    // slowly cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // Reads a byte at a time up to the newline: "9", "9", "\n" makes name_ ":99". Without a server
    // the loop is skipped.
    for (char c = 0; server_ && c != '\n';) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{report[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if (read(report[0], &c, 1) != 1) break;
        if (c != '\n') number += c;
    }
    close(report[0]);
    if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    // Runs before the members are destroyed; folder_, declared first, goes last, so the log's
    // folder outlives the server.
    if (server_) server_->end(SIGTERM, std::chrono::seconds(5));
}

std::string VirtualDisplay::log() const { return readFile(folder_ / "xvfb.log"); }

bool VirtualDisplay::screenshot(const std::filesystem::path& path) const {
    const std::string import = findSystemProgram("import");
    if (name_.empty() || import.empty()) return false;
    std::error_code ignored;
    // The result of the run is not looked at, so an old picture must go first: a file found
    // afterwards then comes from this run.
    std::filesystem::remove(path, ignored);
    ChildOptions o;
    o.arguments = {"-display", name_, "-window", "root", path.string()};
    runChild(import, o, std::chrono::seconds(30));
    return std::filesystem::exists(path, ignored) && std::filesystem::file_size(path, ignored) > 0;
}

X11Client::X11Client(const std::string& display) {
    static std::once_flag installed;
    // Xlib keeps one error handler for the process, not one per display, so a single installation
    // serves every client.
    std::call_once(installed, [] { XSetErrorHandler(tolerateXError); });
    // Null when the display cannot be opened. The other methods hand it to Xlib unchecked, so
    // connected() must be true before they are called.
    display_ = XOpenDisplay(display.c_str());
}

X11Client::~X11Client() {
    if (display_) XCloseDisplay(display_);
}

std::string X11Client::title(::Window window) const {
    const Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string text;
    // The length is in 32-bit units, so at most 4096 bytes of a title are read. A missing property
    // or one of another type gives a count of 0 and an empty text.
    if (XGetWindowProperty(display_, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        text.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return text;
}

::Window X11Client::find(const std::string& title) const {
    return search(DefaultRootWindow(display_), title);
}

::Window X11Client::waitFor(const std::string& title, std::chrono::seconds timeout) const {
    // Looks every 100 ms; with a timeout of zero it returns 0 without looking once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::Window window = find(title)) return window;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

// Gone means that no viewable window has the title, so hiding or renaming the window counts as
// well.
bool X11Client::waitGone(const std::string& title, std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!find(title)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void X11Client::pressCloseBox(::Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which decides itself whether to close.
    XSendEvent(display_, window, False, NoEventMask, &event);
    // XSendEvent only queues the request; unflushed, it could wait in the buffer until a later
    // call.
    XFlush(display_);
}

::Window X11Client::search(::Window window, const std::string& wanted) const {
    // Each call below fails harmlessly when the window has gone meanwhile.
    XWindowAttributes attributes;
    // IsViewable also requires every ancestor to be mapped. A window is tested before its
    // children, so an outer match wins over an inner one.
    if (XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable &&
        title(window) == wanted) {
        return window;
    }
    ::Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return 0;
    ::Window found = 0;
    // Children are listed from the bottom of the stack up, and the first match ends the walk.
    for (unsigned int i = 0; i < count && !found; ++i) found = search(children[i], wanted);
    if (children) XFree(children);
    return found;
}

}  // namespace veltrano::test
