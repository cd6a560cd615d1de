#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "frontends/win32/win32_window.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

struct Shown {
    bool firstVisible = false;
    bool secondVisible = false;
    RECT box{}, first{}, second{};
    std::wstring message;
};

// Opens the box on this thread; another thread looks at it once it is up,
// then closes it with `close` (a message to the box).
int runAndInspect(const MessageBoxContent& content, Shown& shown, UINT closeMessage, WPARAM closeParam) {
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

}  // namespace
}  // namespace veltrano
