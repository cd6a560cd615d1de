#pragma once

// What a dialog of the installer must look like at any DPI, checked from
// outside it (from the test's own process as well, since it reads only
// rectangles and texts): laid out from its template with the template's
// font at that DPI, every control inside the client area, and every text
// fitting its control when drawn in that font.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "frontends/win32/dialog_layout.h"
#include "support/text.h"

namespace veltrano::test {

inline std::wstring textOf(HWND window) {
    wchar_t buffer[1024] = {};
    SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000,
                        nullptr);
    return buffer;
}

inline std::string narrowed(const std::wstring& text) {
    return utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

inline std::wstring classOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// A window's rectangle in the client coordinates of `dialog`.
inline RECT rectIn(HWND dialog, HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The size `text` takes drawn in `font` as a static control draws it,
// wrapped at `width`.
inline SIZE drawnSize(HFONT font, const std::wstring& text, int width, bool wrap) {
    const HDC dc = CreateCompatibleDC(nullptr);
    const HGDIOBJ previous = SelectObject(dc, font);
    RECT rect{0, 0, width, 0};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect,
              DT_CALCRECT | DT_EXPANDTABS | DT_NOPREFIX | (wrap ? DT_WORDBREAK : DT_SINGLELINE));
    SelectObject(dc, previous);
    DeleteDC(dc);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// `dialog` is laid out from `layout` for `dpi`. The font is made here as the
// dialog manager makes it; that the dialog's size and its controls' sizes
// come out of that font's base units (to a pixel) shows it is the font the
// dialog draws with, so the texts measured in it are the texts shown.
inline void expectLaidOutForDpi(HWND dialog, const DialogTemplate& layout, UINT dpi) {
    const HFONT font = createDialogFont(layout, dpi);
    ASSERT_NE(font, nullptr);
    const SIZE base = dialogBaseUnits(font);
    RECT client{};
    GetClientRect(dialog, &client);
    EXPECT_NEAR(client.right, MulDiv(layout.width, base.cx, 4), 1) << "client width at " << dpi << " DPI";
    EXPECT_NEAR(client.bottom, MulDiv(layout.height, base.cy, 8), 1) << "client height at " << dpi << " DPI";
    for (const DialogTemplate::Item& item : layout.items) {
        const HWND control = GetDlgItem(dialog, item.id);
        ASSERT_NE(control, nullptr) << "control " << item.id;
        if (!IsWindowVisible(control)) continue;
        SCOPED_TRACE("control " + std::to_string(item.id) + " at " + std::to_string(dpi) + " DPI");
        const RECT rect = rectIn(dialog, control);
        const int width = rect.right - rect.left, height = rect.bottom - rect.top;
        EXPECT_NEAR(width, MulDiv(item.width, base.cx, 4), 1);
        EXPECT_NEAR(height, MulDiv(item.height, base.cy, 8), 1);
        EXPECT_NEAR(rect.top, MulDiv(item.y, base.cy, 8), 1);
        EXPECT_GE(rect.left, 0);
        EXPECT_GE(rect.top, 0);
        EXPECT_LE(rect.right, client.right);
        EXPECT_LE(rect.bottom, client.bottom);
        const std::wstring text = textOf(control);
        const std::wstring kind = classOf(control);
        if (text.empty() || _wcsicmp(kind.c_str(), L"msctls_progress32") == 0)
            continue;  // a bar draws no text
        if (_wcsicmp(kind.c_str(), L"Button") == 0) {
            // One line, with room for the button's edges and focus frame.
            const SIZE drawn = drawnSize(font, text, width, false);
            EXPECT_LE(drawn.cx + 2 * 4, width) << "\"" << narrowed(text) << "\" is cut";
            EXPECT_LE(drawn.cy, height);
        } else {
            // A static control wraps its text at its width.
            const SIZE drawn = drawnSize(font, text, width, true);
            EXPECT_LE(drawn.cx, width) << narrowed(text);
            EXPECT_LE(drawn.cy, height) << "\"" << narrowed(text) << "\" needs " << drawn.cy
                                        << " pixels of height, the control has " << height;
        }
    }
    DeleteObject(font);
}

}  // namespace veltrano::test
