// The tests' own X11 client on a virtual display: windows that another client
// destroys while it looks at them count as not found, and the X error that
// the server answers with never ends the test program.
#include <gtest/gtest.h>

#ifdef VELTRANO_TEST_HAS_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "testsupport/fixtures/virtual_display.h"
#endif

namespace veltrano::test {
namespace {

#ifdef VELTRANO_TEST_HAS_X11

// A window of another client, with a title, mapped.
::Window titledWindow(Display* display, const std::string& title) {
    const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XMapWindow(display, window);
    XSync(display, False);
    return window;
}

TEST(X11Client, AWindowThatVanishedIsNotFoundAndEndsNothing) {
    if (findSystemProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb missing";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.log();
    Display* other = XOpenDisplay(display.name().c_str());
    ASSERT_NE(other, nullptr);
    X11Client client(display.name());
    ASSERT_TRUE(client.connected());

    const ::Window staying = titledWindow(other, "staying");
    const ::Window vanishing = titledWindow(other, "vanishing");
    ASSERT_EQ(client.waitFor("vanishing", std::chrono::seconds(30)), vanishing);
    XDestroyWindow(other, vanishing);
    XSync(other, False);

    // Every request about the gone window draws BadWindow from the server.
    EXPECT_EQ(client.title(vanishing), "");
    client.pressCloseBox(vanishing);
    EXPECT_EQ(client.find("vanishing"), 0u);
    EXPECT_EQ(client.find("staying"), staying);
    XCloseDisplay(other);
}

#else

TEST(X11Client, NeedsX11) { GTEST_SKIP() << "built without X11"; }

#endif

}  // namespace
}  // namespace veltrano::test
