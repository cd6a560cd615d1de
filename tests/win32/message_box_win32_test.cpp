#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "dialog_checks.h"
#include "frontends/win32/dialog_layout.h"
#include "frontends/win32/resource.h"
#include "frontends/win32/win32_window.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

struct Shown {
    bool firstVisible = false;
    bool secondVisible = false;
    RECT box{}, first{}, second{};
    std::wstring message;
    int focus = 0;      // the control with the keyboard focus
    int defaultId = 0;  // the button Enter answers with
};

// Opens the box on this thread; another thread looks at it once it is up
// (and does `more` with it), then closes it with `close` (a message to the box).
int runAndInspect(const MessageBoxContent& content, Shown& shown, UINT closeMessage, WPARAM closeParam,
                  const std::function<void(HWND)>& more = {}) {
    const std::wstring caption(content.caption.begin(), content.caption.end());
    std::thread user([&] {
        // The box exists before the dialog manager shows it: wait until it is
        // visible, or its buttons read as hidden however they were set up.
        HWND box = nullptr;
        for (int i = 0; i < 600; ++i) {
            box = FindWindowW(nullptr, caption.c_str());
            if (box && IsWindowVisible(box)) break;
            std::this_thread::sleep_for(50ms);
        }
        if (!box || !IsWindowVisible(box)) return;
        const HWND first = GetDlgItem(box, IDOK), second = GetDlgItem(box, IDCANCEL);
        shown.firstVisible = IsWindowVisible(first);
        shown.secondVisible = IsWindowVisible(second);
        GetWindowRect(box, &shown.box);
        GetWindowRect(first, &shown.first);
        GetWindowRect(second, &shown.second);
        wchar_t text[256] = {};
        GetDlgItemTextW(box, 1004, text, 256);
        shown.message = text;
        GUITHREADINFO thread{};
        thread.cbSize = sizeof thread;
        GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &thread);
        shown.focus = thread.hwndFocus ? GetDlgCtrlID(thread.hwndFocus) : 0;
        shown.defaultId = LOWORD(SendMessageW(box, DM_GETDEFID, 0, 0));
        if (more) more(box);
        PostMessageW(box, closeMessage, closeParam, 0);
    });
    const int result = runMessageBoxDialog(GetModuleHandleW(nullptr), nullptr, content);
    user.join();
    return result;
}

int centre(const RECT& rect) { return (rect.left + rect.right) / 2; }

TEST(MessageBoxWin32, ButtonsFollowTheirTexts) {
    Shown shown;
    EXPECT_EQ(
        runAndInspect({u"Closing of downloader", u"Stop?", u"Yes", u"No, continue"}, shown, WM_COMMAND, IDOK),
        1);
    EXPECT_TRUE(shown.firstVisible);
    EXPECT_TRUE(shown.secondVisible);
    EXPECT_EQ(shown.message, L"Stop?");
    EXPECT_LT(shown.first.right, shown.second.left);  // side by side, as in the template

    shown = {};
    EXPECT_EQ(runAndInspect({u"One", u"Only the first", u"OK", u""}, shown, WM_COMMAND, IDCANCEL), 2);
    EXPECT_TRUE(shown.firstVisible);
    EXPECT_FALSE(shown.secondVisible);
    EXPECT_NEAR(centre(shown.first), centre(shown.box), 1);  // alone, centred

    shown = {};
    EXPECT_EQ(runAndInspect({u"None", u"No first button", u"", u"No"}, shown, WM_CLOSE, 0),
              2);  // the close box
    EXPECT_FALSE(shown.firstVisible);
    EXPECT_TRUE(shown.secondVisible);
}

// The keyboard focus starts on the button Enter answers with: the first, or
// the second when the first is hidden (a hidden button answers nothing).
TEST(MessageBoxWin32, FocusAndEnterStartOnAVisibleButton) {
    struct Case {
        const char* label;
        MessageBoxContent content;
        int button;
    };
    const Case cases[] = {
        {"both", {u"Both", u"Two buttons", u"Yes", u"No, continue"}, IDOK},
        {"first_alone", {u"First", u"One button", u"OK", u""}, IDOK},
        {"second_alone", {u"Second", u"One button", u"", u"No"}, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Shown shown;
        runAndInspect(c.content, shown, WM_CLOSE, 0);
        EXPECT_EQ(shown.focus, c.button);
        EXPECT_EQ(shown.defaultId, c.button);
    }
}

// Moved to a monitor of twice the DPI, the box lays itself out again from
// its template in the font made for that DPI, a lone button centred again.
TEST(MessageBoxWin32, LaysItselfOutAgainWhenTheDpiChanges) {
    const std::optional<DialogTemplate> layout =
        loadDialogTemplate(GetModuleHandleW(nullptr), IDD_MESSAGE_BOX);
    ASSERT_TRUE(layout);
    const UINT dpi = windowDpi(nullptr);
    Shown shown;
    RECT doubledBox{}, doubledButton{};
    runAndInspect({u"Scaled", u"Do you want to stop download process?", u"Yes", u""}, shown, WM_CLOSE, 0,
                  [&](HWND box) {
                      RECT suggested{};
                      GetWindowRect(box, &suggested);
                      SendMessageW(box, WM_DPICHANGED, MAKEWPARAM(2 * dpi, 2 * dpi),
                                   reinterpret_cast<LPARAM>(&suggested));
                      test::expectLaidOutForDpi(box, *layout, 2 * dpi);
                      GetWindowRect(box, &doubledBox);
                      GetWindowRect(GetDlgItem(box, IDOK), &doubledButton);
                  });
    const int width = shown.box.right - shown.box.left;
    EXPECT_NEAR(doubledBox.right - doubledBox.left, 2 * width, width / 5);
    EXPECT_NEAR(centre(doubledButton), centre(doubledBox), 1);
}

}  // namespace
}  // namespace veltrano
