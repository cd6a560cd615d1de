#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace veltrano {

// A dialog resource (an extended template, as the resource compiler makes
// one from DIALOGEX) as far as its layout goes: sizes in dialog units, which
// scale with the dialog's font and so with the screen's DPI.
struct DialogTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    int width = 0;  // of the client area
    int height = 0;
    std::wstring typeface;  // "" without DS_SETFONT
    int pointSize = 0;
    int weight = 0;
    bool italic = false;
    BYTE charset = DEFAULT_CHARSET;

    struct Item {
        int id = 0;
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::vector<Item> items;
};

// The template of dialog resource `id`; nothing when there is none or it is
// not an extended template. Every field is read within the resource's size.
std::optional<DialogTemplate> loadDialogTemplate(HINSTANCE instance, int id);

// The DPI `window` is drawn at: its own where Windows keeps one per window
// (Windows 10 1607 and later), else the system's.
UINT windowDpi(HWND window);

// A system metric (SM_CXICON, ...) at `dpi` where Windows has one per DPI
// (Windows 10 1607 and later), else at the system's DPI.
int systemMetricForDpi(int index, UINT dpi);

// The template's font at `dpi`, as the dialog manager makes it: the point
// size in pixels at that DPI, and "MS Shell Dlg" read as "MS Shell Dlg 2" in
// a DS_SHELLFONT dialog. The caller deletes it.
HFONT createDialogFont(const DialogTemplate& dialog, UINT dpi);

// The dialog's font's base units (average character width and height in
// pixels) that dialog units are quarters and eighths of.
SIZE dialogBaseUnits(HFONT font);

// Lays `dialog` out for `dpi` from its template: the template's font made
// for that DPI on the dialog and every control, each control's rectangle,
// and the window's size for the template's client area; the window is
// centred on `around` (screen coordinates). The font belongs to the dialog
// from then on (releaseDialogFont).
void layOutForDpi(HWND dialog, const DialogTemplate& layout, UINT dpi, const RECT& around);

// WM_DPICHANGED for a dialog made from template `id`: lays it out again for
// the new DPI around Windows' suggested rectangle. True when it was handled.
bool handleDpiChanged(HWND dialog, HINSTANCE instance, int id, WPARAM wParam, LPARAM lParam);

// From WM_INITDIALOG: the dialog lays itself out on a DPI change (the
// handler above), not the dialog manager of Windows 10 1703 and later.
void takeOverDpiChanges(HWND dialog);

// From WM_DESTROY: deletes a font layOutForDpi gave the dialog.
void releaseDialogFont(HWND dialog);

}  // namespace veltrano
