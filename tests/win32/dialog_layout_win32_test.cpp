// The installer's two dialog templates as the layout code reads them, and the
// layout it makes from them at other DPIs: at the DPI a dialog was made for,
// the same as the dialog manager's; at twice that, twice as large, with the
// font made for it; and back again, the same as at first.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "dialog_checks.h"
#include "frontends/win32/dialog_layout.h"
#include "frontends/win32/resource.h"

namespace veltrano {
namespace {

// The module of the running test program, so both dialog templates have to be linked into it as
// resources.
HINSTANCE self() { return GetModuleHandleW(nullptr); }

TEST(DialogLayout, ReadsTheTemplatesAsWritten) {
    struct Case {
        int id;
        int width, height, pointSize;
        std::vector<DialogTemplate::Item> items;
    };
    // Positions and sizes are in dialog units, not pixels, and therefore hold at any DPI. The
    // items stand in the template's own order, because they are compared index by index.
    const Case cases[] = {
        {IDD_PROGRESS,
         199,
         42,
         10,
         {{IDC_STATUS_TEXT, 9, 6, 176, 8},
          {IDC_PROGRESS_TEXT, 9, 19, 175, 8},
          {IDC_PROGRESS_BAR, 9, 28, 176, 7}}},
        {IDD_MESSAGE_BOX,
         195,
         66,
         8,
         {{IDOK, 17, 47, 76, 14}, {IDCANCEL, 99, 47, 77, 14}, {IDC_MESSAGE_TEXT, 7, 7, 181, 36}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::optional<DialogTemplate> layout = loadDialogTemplate(self(), c.id);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->width, c.width);
        EXPECT_EQ(layout->height, c.height);
        EXPECT_EQ(layout->pointSize, c.pointSize);
        EXPECT_EQ(layout->typeface, L"MS Shell Dlg");
        ASSERT_EQ(layout->items.size(), c.items.size());
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            const DialogTemplate::Item& item = layout->items[i];
            EXPECT_EQ(item.id, c.items[i].id);
            EXPECT_EQ(item.x, c.items[i].x);
            EXPECT_EQ(item.y, c.items[i].y);
            EXPECT_EQ(item.width, c.items[i].width);
            EXPECT_EQ(item.height, c.items[i].height);
        }
    }
    // An id without a template gives an empty optional, not an exception.
    EXPECT_FALSE(loadDialogTemplate(self(), 9999));
}

// Handles nothing itself: true for WM_INITDIALOG lets the dialog manager set the focus, false
// leaves the other messages to it. What the test measures is thus the work of the dialog manager
// and of layOutForDpi() alone.
INT_PTR CALLBACK plainDialog(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

// The measured state of a dialog at one moment, in pixels. The controls are in template order and
// client coordinates, so moving the dialog on the screen does not alter them.
struct Snapshot {
    RECT client{};
    std::vector<RECT> controls;
    LONG fontHeight = 0;
};

Snapshot snapshot(HWND dialog, const DialogTemplate& layout) {
    Snapshot shot;
    GetClientRect(dialog, &shot.client);
    for (const DialogTemplate::Item& item : layout.items) {
        shot.controls.push_back(test::rectIn(dialog, GetDlgItem(dialog, item.id)));
    }
    LOGFONTW font{};
    // The font is read from the first control, so the template must have at least one item. The
    // handle belongs to the dialog and is not deleted here.
    GetObjectW(
        reinterpret_cast<HFONT>(SendDlgItemMessageW(dialog, layout.items.front().id, WM_GETFONT, 0, 0)),
        sizeof font, &font);
    shot.fontHeight = font.lfHeight;
    return shot;
}

void expectSameLayout(const Snapshot& a, const Snapshot& b, int tolerance) {
    EXPECT_NEAR(a.client.right, b.client.right, tolerance);
    EXPECT_NEAR(a.client.bottom, b.client.bottom, tolerance);
    // Guards the indexing below. A failed ASSERT leaves only this function, and the calling test
    // goes on.
    ASSERT_EQ(a.controls.size(), b.controls.size());
    for (std::size_t i = 0; i < a.controls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(a.controls[i].left, b.controls[i].left, tolerance);
        EXPECT_NEAR(a.controls[i].top, b.controls[i].top, tolerance);
        EXPECT_NEAR(a.controls[i].right, b.controls[i].right, tolerance);
        EXPECT_NEAR(a.controls[i].bottom, b.controls[i].bottom, tolerance);
    }
}

RECT windowRect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

TEST(DialogLayout, MatchesTheDialogManagerAndScalesWithTheDpi) {
    const UINT dpi = windowDpi(nullptr);
    for (const int id : {IDD_PROGRESS, IDD_MESSAGE_BOX}) {
        SCOPED_TRACE(id);
        const std::optional<DialogTemplate> layout = loadDialogTemplate(self(), id);
        ASSERT_TRUE(layout);
        const HWND dialog = CreateDialogParamW(self(), MAKEINTRESOURCEW(id), nullptr, plainDialog, 0);
        ASSERT_NE(dialog, nullptr);
        const Snapshot made = snapshot(dialog, *layout);
        // A negative height means character height without internal leading. For 10 points at 96
        // DPI it is -13, from 13.33 rounded.
        EXPECT_EQ(made.fontHeight, -MulDiv(layout->pointSize, static_cast<int>(dpi), 72));

        // Laying out again at the DPI the dialog was created for must move nothing, hence the
        // tolerance of 0.
        layOutForDpi(dialog, *layout, dpi, windowRect(dialog));
        expectSameLayout(snapshot(dialog, *layout), made, 0);
        test::expectLaidOutForDpi(dialog, *layout, dpi);

        // Twice the DPI: the font made for it, the layout made from the
        // template with that font (about twice as large: a font's measures
        // do not grow exactly with its size), centred where it was.
        const RECT before = windowRect(dialog);
        layOutForDpi(dialog, *layout, 2 * dpi, before);
        const Snapshot doubled = snapshot(dialog, *layout);
        // Computed afresh from the point size, not by doubling: 10 points at 192 DPI give -27,
        // while twice -13 would be -26.
        EXPECT_EQ(doubled.fontHeight, -MulDiv(layout->pointSize, static_cast<int>(2 * dpi), 72));
        test::expectLaidOutForDpi(dialog, *layout, 2 * dpi);
        // The tolerance is a fifth of the first size, a tenth of the doubled one: a client width
        // of 300 may become 540 to 660.
        EXPECT_NEAR(doubled.client.right, 2 * made.client.right, made.client.right / 5);
        EXPECT_NEAR(doubled.client.bottom, 2 * made.client.bottom, made.client.bottom / 5);
        const RECT after = windowRect(dialog);
        // The sum of two opposite edges is twice the centre, so this allows the centre to shift by
        // half a pixel.
        EXPECT_NEAR(after.left + after.right, before.left + before.right, 1);
        EXPECT_NEAR(after.top + after.bottom, before.top + before.bottom, 1);

        // The way back starts from the template again, not from the doubled pixels, so no rounding
        // may remain and the first snapshot must be met exactly.
        layOutForDpi(dialog, *layout, dpi, after);
        expectSameLayout(snapshot(dialog, *layout), made, 0);
        DestroyWindow(dialog);
    }
}

}  // namespace
}  // namespace veltrano
