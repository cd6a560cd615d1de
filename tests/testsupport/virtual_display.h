#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "testsupport/child_guard.h"
#include "testsupport/temp_dir.h"

namespace veltrano::test {

// A virtual X server (Xvfb, a guarded child) on a display number it picks
// itself. Its own output goes to a log file, never to the test's.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N"; empty when Xvfb is missing or did not start.
    const std::string& name() const { return name_; }
    // Why it did not start (Xvfb's log).
    std::string log() const;
    // A picture of the whole screen (ImageMagick's import); true when written.
    bool screenshot(const std::filesystem::path& path) const;

private:
    TempDir folder_;
    std::unique_ptr<GuardedChild> server_;
    std::string name_;
};

// Full path of a program in the usual system folders; empty when missing.
std::string findSystemProgram(const std::string& name);

// A client of a display that finds windows by title and presses their close
// box the way a window manager does. Windows come and go while it looks (an
// X client must expect that): a window that vanished between being listed
// and being asked about counts as not found; X errors never end the test.
class X11Client {
public:
    explicit X11Client(const std::string& display);
    ~X11Client();
    X11Client(const X11Client&) = delete;
    X11Client& operator=(const X11Client&) = delete;

    bool connected() const { return display_ != nullptr; }
    // The window's _NET_WM_NAME; empty when it has none or is gone.
    std::string title(::Window window) const;
    // A viewable window with this title, or 0.
    ::Window find(const std::string& title) const;
    ::Window waitFor(const std::string& title, std::chrono::seconds timeout) const;
    bool waitGone(const std::string& title, std::chrono::seconds timeout) const;
    void pressCloseBox(::Window window) const;

private:
    ::Window search(::Window window, const std::string& wanted) const;

    Display* display_;
};

}  // namespace veltrano::test
